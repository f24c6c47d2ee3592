// Translates decoded VICI messages into blobmsg by one rule: a key's '-'
// becomes '_'; a section keyed by name becomes an element of an array with
// that name as "name" (IKE SAs, connections, child configurations), except
// that CHILD_SA sections ("child-sas", named "<name>-<id>") drop their
// section name and auth rounds "local-N" / "remote-N" become the arrays
// "local" and "remote"; lists become arrays of strings; counts, ids, ports,
// key sizes and times become integers; "yes" becomes true; everything else
// stays a string. The caller opens the outer array ("sas", "conns").
#pragma once

extern "C" {
#include <libubox/blobmsg.h>
}
#include <stddef.h>
#include <stdint.h>

enum vici_blobmsg_kind {
  VICI_BLOBMSG_SA,    // a list-sa message: "child-sas" becomes "children"
  VICI_BLOBMSG_CONN,  // a list-conn message: "children", "local", "remote"
};

// Adds each root section of the message as one table to the open array.
// 0, or -1/EBADMSG for a malformed message (the buffer then holds a partial
// element; the caller drops the whole reply).
int vici_blobmsg_add_sections(struct blob_buf *buf, const uint8_t *message, size_t len, vici_blobmsg_kind kind);

// Adds the root key/values as strings (the version answer).
int vici_blobmsg_add_flat(struct blob_buf *buf, const uint8_t *message, size_t len);

// Adds one value under an already translated key by the rule above.
void vici_blobmsg_add_value(struct blob_buf *buf, const char *key, const char *value, size_t len);
