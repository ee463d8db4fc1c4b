/* The C records that cross the core library's exported interface.
 *
 * Argument records: the UI allocates them with the core's allocators
 * (new_uint_8_list_0, new_int_32_list_0, new_StringList_0), fills them and
 * hands them to an export, which takes over the record and its buffer and
 * frees both. A record of length 0 has a placeholder pointer that is never
 * read or freed.
 *
 * WireValue: one boxed value of the tree the core hands to the UI, both as
 * the result of a synchronous export (a list [value, ok]) and as a message
 * posted to a reply port. The core allocates every part of it with malloc;
 * the UI releases a whole tree with free_WireSyncReturn.
 */
#ifndef NORVALIS_BRIDGE_WIRE_TYPES_H
#define NORVALIS_BRIDGE_WIRE_TYPES_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wire_uint_8_list {
  uint8_t* ptr;
  int32_t len;
} wire_uint_8_list;

typedef struct wire_int_32_list {
  int32_t* ptr;
  int32_t len;
} wire_int_32_list;

typedef struct wire_StringList {
  wire_uint_8_list** ptr;
  int32_t len;
} wire_StringList;

/* The kind of a WireValue, which names the member of `as` that holds it. */
typedef enum WireValueKind {
  WIRE_VALUE_NULL = 0,       /* no member */
  WIRE_VALUE_BOOL = 1,       /* as.boolean */
  WIRE_VALUE_INT32 = 2,      /* as.int32 */
  WIRE_VALUE_INT64 = 3,      /* as.int64 */
  WIRE_VALUE_DOUBLE = 4,     /* as.float64 */
  WIRE_VALUE_TEXT = 5,       /* as.text: `len` bytes of UTF-8 and a NUL after them */
  WIRE_VALUE_LIST = 6,       /* as.list: `len` values */
  WIRE_VALUE_INT32_LIST = 7, /* as.int32s: `len` integers */
  WIRE_VALUE_BYTES = 8       /* as.bytes: `len` bytes */
} WireValueKind;

/* A value of the tree. For texts and lists `len` is the element count (a
 * text's byte count without its NUL), otherwise 0. A text always points to
 * its bytes (an empty text to a lone NUL); a list of no elements has a null
 * pointer. */
typedef struct WireValue {
  int32_t kind; /* a WireValueKind */
  uint64_t len;
  union {
    bool boolean;
    int32_t int32;
    int64_t int64;
    double float64;
    char* text;
    struct WireValue* list;
    int32_t* int32s;
    uint8_t* bytes;
  } as;
} WireValue;

/* The result of a synchronous export: a list of two values, [value, ok]. */
typedef WireValue WireSyncReturn;

/* The UI's posting function: hands `value` to the UI runtime for `port` and
 * answers whether it was taken (the UI then owns it); a refused value stays
 * the core's, which frees it. */
typedef bool (*WirePostFunction)(int64_t port, WireValue* value);

#ifdef __cplusplus
}
#endif

#endif /* NORVALIS_BRIDGE_WIRE_TYPES_H */
