// wrenlink's command line: -h/--help and -p/--path <file>.
#pragma once

// The --path value, pointing into argv (no copy); null when not given. It is
// only echoed: no configuration file is opened.
extern const char *config_path;

// Parses the command line, then prints "path: <value>" when a path was given.
// -h/--help prints the help screen and exits with status 0; a bad command
// line exits with status 1. Extra non-option arguments are ignored.
void parse_command_line(int argc, char **argv);
