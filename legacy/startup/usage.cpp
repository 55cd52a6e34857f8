#include "legacy/startup/usage.h"

#include <string_view>

#include "base/usage.h"
#include "legacy/startup/channel_bootstrap.h"
#include "legacy/startup/startup.h"

namespace legacy::startup {
namespace {

constexpr base::UsageEntry kOptions[] = {
    {"--help", "off", "print this text and exit without starting or writing anything"},
    {"--stay", "off", "keep running after start-up until ended (SIGTERM); without it the runtime returns"},
    {"--run", "off", "--stay and --init-cloud together"},
    {"--init-cloud", "off", "start the manager's cloud initialisation (not when the adapter owns the sync)"},
    {"--sync-skills-once", "off", "run the cloud data-version check once during start-up"},
    {"--sync-workflows-once", "off", "fetch the workflow catalogue once during start-up"},
    {"--ensure-skill-ready NAME", "unset",
     "run the skill security check on NAME and report it in the start-up line"},
};

constexpr base::UsageEntry kEnvironment[] = {
    {kShellSocketVariable, kDefaultShellBind,
     "address of the desktop shell socket; \"off\", \"disabled\" or \"none\" turn it off"},
    {"TESSI_DESKTOP_SYNC_OWNER", "unset",
     "\"adapter\": the adapter owns the cloud sync, --init-cloud posts nothing"},
    {"TESSI_DESKTOP_ENTERPRISE_CODE", "unset",
     "enterprise written into [KVW] of data/Hostserver.ini, only together with the instance code"},
    {"TESSI_DESKTOP_INSTANCE_CODE", "unset",
     "desktop instance written into [KVW], only together with the enterprise code; a change clears the "
     "synced data"},
    {"TESSI_DESKTOP_USER_ID", "unset",
     "user written into [KVW] user_id and [IOT] home_id and mobile, when both codes are set"},
    {"TESSI_LEGACY_ACCESS_KEY", "unset", "device cloud access key; else [UTMQ] AccessKey of the INI"},
    {"TESSI_DESKTOP_PYTHON", "python", "interpreter of local Python skills"},
};

constexpr std::string_view kHead =
    "Usage: VeskCoreLegacyXMBS [--help] [--stay | --run] [--init-cloud] [--sync-skills-once]\n"
    "                          [--sync-workflows-once] [--ensure-skill-ready NAME]\n"
    "The legacy desktop runtime on the XMBS bus. Works in the current directory: data/Hostserver.ini\n"
    "(written with defaults when missing), data/, skills/, workflow/ and its logs in log/. Prints one\n"
    "start-up line (JSON) on standard output.";

}  // namespace

std::string LegacyUsage() { return base::FormatUsage(kHead, kOptions, kEnvironment); }

bool WantsLegacyHelp(int argc, char** argv) {
  return HasCommandLineOption(argc, argv, "--help") || HasCommandLineOption(argc, argv, "-h");
}

std::vector<std::string> UnusableLegacyArguments(int argc, char** argv) {
  static constexpr std::string_view kKnown[] = {"--stay",
                                                "--run",
                                                "--init-cloud",
                                                "--sync-skills-once",
                                                "--sync-workflows-once",
                                                "--ensure-skill-ready"};
  std::vector<std::string> lines;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    bool known = false;
    for (std::string_view k : kKnown) known = known || arg == k;
    // The skill name: the argument after the first "--ensure-skill-ready".
    const bool skill_name = i > 1 && std::string_view(argv[i - 1]) == "--ensure-skill-ready" &&
                            GetCommandLineOptionValue(argc, argv, "--ensure-skill-ready") == arg;
    if (known || skill_name) continue;
    lines.push_back("VeskCoreLegacyXMBS: argument \"" + std::string(arg) +
                    "\" is no option; ignored (--help)");
  }
  if (HasCommandLineOption(argc, argv, "--ensure-skill-ready") &&
      GetCommandLineOptionValue(argc, argv, "--ensure-skill-ready").empty()) {
    lines.push_back("VeskCoreLegacyXMBS: --ensure-skill-ready names no skill; no check runs");
  }
  return lines;
}

}  // namespace legacy::startup
