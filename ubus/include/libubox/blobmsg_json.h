/*
 * blobmsg <-> JSON (json-c).
 *
 * JSON -> blobmsg: an integer becomes INT32 when it fits in int32, else
 * INT64; true/false INT8; a real number DOUBLE; null an empty UNSPEC;
 * objects and arrays TABLE and ARRAY. blobmsg_add_json_from_string needs an
 * object at the top level; its members are added to the open container.
 *
 * blobmsg -> JSON: blobmsg_format_json* return malloc'd text (free() it), or
 * NULL on failure. With `list` true, `attr` is a container (a TABLE/ARRAY
 * attribute, or a plain one such as a message's DATA or a blob_buf's head)
 * and its children are printed as an object, or as an array when attr is a
 * blobmsg ARRAY (a plain container is an object even with the ARRAY id, as
 * after blob_buf_init(&b, BLOBMSG_TYPE_ARRAY)). With `list`
 * false, `attr` itself is printed as `"name": value` (value alone when it
 * is not a named attribute); the *_value variants print the value alone.
 *
 * Values: STRING as a JSON string; INT8 `true` for any non-zero byte, else
 * `false`; INT16/INT32/INT64 signed decimal; DOUBLE printf "%lf"
 * (3.141590); UNSPEC `null`. Strings and names escape `"` and `\`, use
 * \n \t \r \b, and \u00xx (lowercase hex) for other bytes below 0x20; `/`,
 * DEL and bytes >= 0x80 pass through. Key order is wire order.
 *
 * `indent` < 0: compact, no whitespace: {"a":7,"b":-1}, {} and [].
 * `indent` >= 0: pretty, one TAB per depth starting at depth `indent`:
 *   {                          <- "{" then newline
 *   \t"a": 7,                  <- one TAB per level, ": " after a key,
 *   \t"t": {                      "," + newline between elements,
 *   \t\t"x": "y"                  nested containers open on the key's line
 *   \t}
 *   }                          <- closing bracket at the parent's depth
 * An empty container still has its inner line of indentation: at depth 0
 * `{` "\n" "\t" "\n" `}`, i.e. "{\n\t\n}".
 * `cb`, if given, is asked for every value first; a non-NULL result is
 * printed verbatim instead of the value.
 * Malformed input never makes the formatter read outside `attr`: a list
 * stops at the first invalid child, and nesting deeper than 256 levels
 * fails (NULL).
 *
 * C API header with plain C declarations, as the router's own: C++ includes
 * it through <libubus.h> or inside extern "C" { }, or fails to link.
 */
#ifndef LIBUBOX_BLOBMSG_JSON_H
#define LIBUBOX_BLOBMSG_JSON_H

#include <stdbool.h>

#include "blobmsg.h"

/* json-c's object, declared only: a program that calls json-c includes
 * json-c's own header, as it must with the router's. */
struct json_object;

bool blobmsg_add_object(struct blob_buf *b, struct json_object *obj);
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, struct json_object *obj);
bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str);
bool blobmsg_add_json_from_file(struct blob_buf *b, const char *file);

typedef const char *(*blobmsg_json_format_t)(void *priv, struct blob_attr *attr);

char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb, void *priv, int indent);
char *blobmsg_format_json_value_with_cb(struct blob_attr *attr, blobmsg_json_format_t cb, void *priv, int indent);

static inline char *blobmsg_format_json(struct blob_attr *attr, bool list) {
  return blobmsg_format_json_with_cb(attr, list, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent) {
  return blobmsg_format_json_with_cb(attr, list, NULL, NULL, indent);
}

static inline char *blobmsg_format_json_value(struct blob_attr *attr) {
  return blobmsg_format_json_value_with_cb(attr, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_value_indent(struct blob_attr *attr, int indent) {
  return blobmsg_format_json_value_with_cb(attr, NULL, NULL, indent);
}

#endif
