// The interactive child process now lives with the other process helpers.
#pragma once

#include "../support/child_process.h"
