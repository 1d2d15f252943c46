// mivo ports, mivo info: find the box and show its firmware.
#include <memory>

#include "box/BoxIdentity.h"
#include "box/Connection.h"
#include "commands/Commands.h"
#include "output/Output.h"

namespace mivo::cli {

void addPortsCommand(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand("ports", "list the serial ports of this machine");
    cmd->footer(
        "One port per line; --json: {\"path\":\"/dev/ttyUSB0\"}.\nExamples:\n"
        "  mivo ports\n  mivo ports --json");
    auto json = std::make_shared<bool>(false);
    addJsonFlag(cmd, *json);
    cmd->callback([&action, json] {
        action = [json] {
            KorvelMivoSDK::MivoSDK sdk;
            sdk.KV_VC_Init();
            const int count = sdk.KV_VC_GetCommPortCount();
            if (count == 0) {
                note("no serial ports found");
                return 0;
            }
            for (int i = 0; i < count; ++i) {
                std::string name;
                sdk.KV_VC_GetCommPort(i, name);
                printRecord(*json, JsonLine().add("path", name), name);
            }
            return 0;
        };
    });
}

void addInfoCommand(CLI::App& app, Action& action) {
    auto* cmd = app.add_subcommand("info", "open the box and show its firmware version");
    cmd->footer(
        "Examples:\n  mivo info --simulate\n  mivo info --port /dev/ttyUSB0\n"
        "  mivo info --port /dev/ttyUSB0 --baud 921600 --json");
    auto options = std::make_shared<ConnectionOptions>();
    addConnectionOptions(cmd, *options);
    cmd->callback([&action, options] {
        action = [options] {
            Connection link(*options);
            KorvelMivoSDK::fw_ver_t ver;
            if (!link.sdk().KV_VC_GetFWVer(ver)) throw Failure("the box did not answer");
            if (options->json) {
                printLine(JsonLine()
                              .add("path", link.portName())
                              .add("baud", link.baud())
                              .add("firmware", versionNumber(ver))
                              .add("year", ver.year)
                              .add("week", ver.week)
                              .str());
                return 0;
            }
            printLine("port     " + link.portName());
            printLine("baud     " + std::to_string(link.baud()));
            printLine("firmware " + firmwareText(ver));
            return 0;
        };
    });
}

}  // namespace mivo::cli
