// Names from elsewhere (tunnel names from charon's configuration) inside our
// topics and discovery object ids: only [a-zA-Z0-9_-] may appear there, so a
// name can never add a level, a wildcard or another device's subtree.
#pragma once

#include <cstddef>

// Longest name kept whole for the topic; longer names are cut and hashed.
constexpr size_t TOPIC_NAME_KEEP = 48;
// The mapped form: at most TOPIC_NAME_KEEP characters, '-', 8 hex digits.
constexpr size_t TOPIC_NAME_MAX = TOPIC_NAME_KEEP + 9;

// Writes the topic form of NAME (LEN bytes) into OUT (TOPIC_NAME_MAX + 1
// bytes). A name that is already safe, not empty and not too long stays as
// it is; any other gets its unsafe bytes as '_' and a hash of the whole name
// after a '-', so that two different names never map to the same topic.
void topic_name_map(const char *name, size_t len, char out[TOPIC_NAME_MAX + 1]);
