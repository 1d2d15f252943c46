// The serial port object of the process: one per library, shared by every engine of that
// library. An initialisation puts a new one in place, closing the old one (whose engine then
// hears nothing more); engines reach it through here only.
#pragma once

#include <memory>

namespace mivo::serial {
class SerialPort;
}

namespace mivo::engine {

// The port object now in place, or none before the first initialisation.
std::shared_ptr<serial::SerialPort> processPort();

// Puts a new, closed port object in place and closes the one it replaces. Returns the new one.
std::shared_ptr<serial::SerialPort> replaceProcessPort();

// Takes the port object out of the process and closes it. With `onlyIf` set, only when it is
// still that object: a newer owner keeps the one it put in place.
void releaseProcessPort(const std::shared_ptr<serial::SerialPort>* onlyIf = nullptr);

}  // namespace mivo::engine
