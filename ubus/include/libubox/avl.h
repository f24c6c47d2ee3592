/*
 * Object index node and head. A bus client owns only a handful of objects,
 * so the bundled library keeps them in a plain doubly linked list keyed by a
 * pointer; the names are the ones applications see as the first member of
 * struct ubus_object and of the object set in struct ubus_context.
 * C API header with plain C declarations, as the router's own: C++ includes
 * it through <libubus.h> or inside extern "C" { }, or fails to link.
 */
#ifndef LIBUBOX_AVL_H
#define LIBUBOX_AVL_H

#include <stdbool.h>
#include <stddef.h>

#include "list.h"

struct avl_node {
  struct avl_node *next;
  struct avl_node *prev;
  const void *key;
};

struct avl_tree {
  struct avl_node *first;
  unsigned int count;
};

#endif
