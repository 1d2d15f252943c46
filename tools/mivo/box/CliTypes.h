// The CLI11 classes that the option helpers of the box session, the streams, the DBC files and
// the filters name. Only the files that build command lines include <CLI/CLI.hpp>: its
// validator objects cost every file that includes it seconds of compile time.
#pragma once

namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI
