// mivo ports, mivo info: find the box and show its firmware.
#include <cstdio>

#include "Commands.h"
#include "Connection.h"

namespace mivo::cli {

void addPortsCommand(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand("ports", "list the serial ports of this machine");
    cmd->footer("Example: mivo ports");
    // CLI11 runs this callback while parsing, and it only stores the work in action. The reference
    // capture means action must still exist when parsing happens.
    cmd->callback([&action] {
        action = [] {
            KorvelMivoSDK::MivoSDK sdk;
            sdk.KV_VC_Init();
            const int count = sdk.KV_VC_GetCommPortCount();
            // A machine without ports is a normal result, so it returns 0 like a filled list
            // instead of throwing Failure.
            if (count == 0) {
                std::printf("no serial ports found\n");
                return 0;
            }
            for (int i = 0; i < count; ++i) {
                std::string name;
                sdk.KV_VC_GetCommPort(i, name);
                std::printf("%s\n", name.c_str());
            }
            return 0;
        };
    });
}

void addInfoCommand(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand("info", "open the box and show its firmware version");
    cmd->footer(
        "Examples:\n  mivo info --simulate\n  mivo info --port /dev/ttyUSB0\n"
        "  mivo info --port /dev/ttyUSB0 --baud 921600");
    // CLI11 writes into these options while parsing, after this function has returned. The copies
    // of the shared pointer in the callback and in the stored action keep them alive until the
    // command has run.
    auto options = std::make_shared<ConnectionOptions>();
    addConnectionOptions(cmd, *options);
    cmd->callback([&action, options] {
        action = [options] {
            Connection link(*options);
            KorvelMivoSDK::fw_ver_t ver;
            if (!link.sdk().KV_VC_GetFWVer(ver)) throw Failure("the box did not answer");
            std::printf("port     %s\nbaud     %d\nfirmware %u.%u.%u (year %u, week %u)\n",
                        link.portName().c_str(), link.baud(), ver.main, ver.revision, ver.beta,
                        ver.year, ver.week);
            std::fflush(stdout);
            return 0;
        };
    });
}

}  // namespace mivo::cli
