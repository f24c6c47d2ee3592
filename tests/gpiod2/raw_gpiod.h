// libgpiod 2.x called directly, in a translation unit of its own: its gpiod.h
// and the layer's 1.x names cannot meet in one.
#pragma once

namespace gpiod2_test {

// The errno with which 2.x's own gpiod_chip_open fails on path; 0 when it
// opens (the chip is closed again).
int raw_chip_open_errno(const char *path);

// The version the loaded libgpiod reports.
const char *raw_api_version();

}  // namespace gpiod2_test
