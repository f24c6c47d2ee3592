// wrenlink-config: checks, shows and changes wrenlink's settings file with
// the daemon's own loader, and has the running daemon read it again.
//
//   wrenlink-config check FILE        the loader's messages; exit 0 good, 1 bad, 2 unreadable
//   wrenlink-config show [-f FILE]    every setting as JSON, the password as whether one is set
//   wrenlink-config apply [-f FILE]   changes as JSON on standard input, checked, written, reloaded
//   wrenlink-config reload [-f FILE]  checks the file and sends SIGHUP to the wrenlink serving it
#pragma once

// The default settings file of the Debian package.
#define CONFIG_TOOL_DEFAULT_FILE "/etc/wrenlink/wrenlink.conf"

// Exit statuses beyond the loader's 0, 1 and 2.
constexpr int CONFIG_TOOL_USAGE = 64;     // a bad command line
constexpr int CONFIG_TOOL_NO_DAEMON = 3;  // reload: no wrenlink serves the file

int config_tool_main(int argc, char **argv);
