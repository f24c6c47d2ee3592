// wrenlink's help screen, exactly seven lines.
#pragma once

inline const char kWrenlinkHelp[] =
    "Usage: wrenlink [options]\n"
    "\n"
    "Vesk WRENLINK.\n"
    "\n"
    "    -h, --help        show this help message and exit\n"
    "    -p, --path=<str>  Path to configuration file\n"
    "\n";
