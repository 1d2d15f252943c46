// An eventfd that counts up when the library queues a raw CAN frame or a CAN error report or
// announces that the port went away (and on Ctrl-C, through an InterruptFlag made with it), for
// loops that wait in poll for frames, their client and the user at once, with no timer.
#pragma once

#include <KorvelMivoSDK/MivoSDK.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "box/Connection.h"
#include "box/Interrupt.h"

namespace mivo::cli {

class ArrivalWake {
  public:
    // Registers on `sdk`'s callback lists, so make it after the port is open. A loss before
    // that rang nothing: look at Connection::lost() once after making it, then at each wake.
    explicit ArrivalWake(KorvelMivoSDK::MivoSDK& sdk) : fd_(std::make_shared<Descriptor>()) {
        if (fd_->fd < 0) throw Failure(std::string("no eventfd: ") + std::strerror(errno));
        // The callbacks share the descriptor: it stays open while the library may still call
        // them, whichever of the two goes first.
        const std::shared_ptr<Descriptor> fd = fd_;
        sdk.pCanE->add_CanEvent([fd](KorvelMivoSDK::MIVOSDK_CAN_EVENT_E type, int) {
            if (type == KorvelMivoSDK::SDK_EVENT_RAWCAN) fd->ring();
            return 0;
        });
        sdk.pCanErrE->add_CanErrEvent([fd](int) {
            fd->ring();
            return 0;
        });
        sdk.pPortE->add_PortEvent([fd] {
            fd->ring();
            return 0;
        });
    }

    int fd() const { return fd_->fd; }
    // Takes the count after a wake-up.
    void clear() const {
        uint64_t count;
        (void)!::read(fd_->fd, &count, sizeof count);
    }

  private:
    struct Descriptor {
        int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        Descriptor() = default;
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
        void ring() const {
            const uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        }
    };
    std::shared_ptr<Descriptor> fd_;
};

}  // namespace mivo::cli
