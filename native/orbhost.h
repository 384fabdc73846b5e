/* The native helper module's C interface: platform services the core reaches through plain
 * functions whose arguments and results are integers, function pointers and (ptr, len) records.
 * No exception, object or reference-counted value crosses it; structured results are UTF-8 JSON
 * text, binary results byte buffers. Valid C11 and C++.
 *
 * Ownership:
 *  1. Every handle the module returns is allocated with the C allocator and is given back
 *     exactly once to the free function of its kind (hostwin_free_string, hostwin_free_bytes).
 *     The free functions take the handle's ptr alone and ignore a null pointer.
 *  2. A handle of length 0 may still carry a non-null pointer: give back any non-null pointer.
 *  3. Arguments are borrowed for the duration of the call; no entry keeps, changes or frees
 *     them, except hostwin_string_reverse, which frees its argument.
 *  4. C++ callers hold returned handles in the owners of native/host_handles.h.
 *
 * Conversion rules shared by every entry:
 *  1. A string argument is UTF-8; a null pointer, length 0 or bytes that are not valid UTF-8
 *     count as the empty string, without an error.
 *  2. A byte argument with a null pointer or length 0 is the empty buffer.
 *  3. A string result holds exactly the UTF-8 bytes of the text, without a terminating zero.
 *  4. JSON results are compact; object members come in no particular order. A JSON result
 *     that cannot be written is the text "{}" unless the entry says otherwise.
 *  5. Integers are JSON numbers, booleans true and false.
 *
 * An empty handle (null pointer or length 0) from a JSON entry means the call failed.
 * Every entry runs synchronously on the calling thread; the free functions and
 * hostwin_bytes_copy may be called from any thread. */
#ifndef ORBHOST_H
#define ORBHOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One UTF-8 string argument, borrowed by the module for the call. */
typedef struct HostStrRef {
  const char* ptr;
  size_t len;
} HostStrRef;

/* One byte-buffer argument, borrowed by the module for the call. */
typedef struct HostBytesRef {
  const uint8_t* ptr;
  size_t len;
} HostBytesRef;

/* One element of an array of string arguments (passed as a pointer to the first and a count). */
typedef struct HostStrView {
  const char* ptr;
  size_t len;
} HostStrView;

/* UTF-8 text the module allocated; give it back once through hostwin_free_string. */
typedef struct HostStringHandle {
  char* ptr;
  size_t len;
} HostStringHandle;

/* Bytes the module allocated; give them back once through hostwin_free_bytes. */
typedef struct HostBytesHandle {
  uint8_t* ptr;
  size_t len;
} HostBytesHandle;

/* Callback of the frontmost-window watcher: the key of the window that came to the front. */
typedef void (*HostFrontmostCallback)(uint64_t window_key);

/* ---- Entries the core calls -------------------------------------------------------------- */

/* Window-list JSON of the open windows. Implemented by the window backend (native/windows/). */
HostStringHandle hostwin_list_windows_json(void);

/* Raises the window with this key; result code 0 to 3. Implemented by the window backend. */
int32_t hostwin_activate_window(uint64_t window_key);

/* Starts watching the frontmost window; the callback runs on the main thread. Implemented by the
 * window backend. */
void hostwin_start_frontmost_watcher(HostFrontmostCallback callback);

/* {"screen_recording":…,"accessibility":…,"input_monitoring":…}; all granted on this desktop. */
HostStringHandle hostwin_permission_status_json(void);

/* Opens the privacy pane of a kind (1 accessibility, 2 input monitoring, other screen
 * recording): 0 when handed on, 1 when the address is not valid. This desktop has no such panes:
 * it always answers 0 and opens nothing; the caller logs that. */
int32_t hostwin_open_privacy_settings(int32_t kind);

/* The icon of a file (an application bundle) as an 8-byte header (u32 width, u32 height, little
 * endian, both equal to size) and size × size premultiplied RGBA pixels, rows top to bottom.
 * An empty handle means no icon: an empty path, size 0 or above 1024, no decodable icon. */
HostBytesHandle hostwin_file_icon_rgba(HostStrRef path, uint32_t size);

/* hostwin_pick_directory_json is not part of this module on Linux: the directory picker is a
 * core function built on the GUI framework's file picker and bookmarks. */

/* Mode 1: the entries of the top-level dictionary named by keys, converted to JSON; or the error
 * JSON {"error":"…"}. */
HostStringHandle hostwin_plist_to_json(HostBytesRef data, const HostStrView* keys,
                                       size_t key_count);

/* Mode 2: for each top-level entry whose value is a dictionary, the named keys of that
 * dictionary; entries holding none of them are left out. Or the error JSON. */
HostStringHandle hostwin_plist_to_json_mode2(HostBytesRef data, const HostStrView* keys,
                                             size_t key_count);

/* A copy of len bytes in an allocation of exactly that size (size 0 for length 0). */
HostBytesHandle hostwin_bytes_copy(HostBytesRef bytes);

/* Gives back the ptr of a HostStringHandle; null does nothing. */
void hostwin_free_string(char* ptr);

/* Gives back the ptr of a HostBytesHandle; null does nothing. */
void hostwin_free_bytes(uint8_t* ptr);

/* ---- Self-test and spare entries (the core does not call them) ---------------------------- */

/* The JSON object with "timestamp" (seconds since 1970) and "echo" (true) set on it; the fixed
 * text {"error": "Invalid input"} for empty input; {"error":"…"} otherwise. */
HostStringHandle hostwin_bridge_echo_json(HostBytesRef json);

/* The whole property list as JSON, or the error JSON. */
HostStringHandle hostwin_plist_to_json_all(HostBytesRef data);

/* Twins of hostwin_plist_to_json and hostwin_plist_to_json_mode2 with the same behaviour. */
HostStringHandle hostwin_plist_to_json_v2(HostBytesRef data, const HostStrView* keys,
                                          size_t key_count);
HostStringHandle hostwin_plist_to_json_mode2_v2(HostBytesRef data, const HostStrView* keys,
                                                size_t key_count);

/* The bytes in reverse order; empty input gives a null pointer and length 0. */
HostBytesHandle hostwin_bytes_reverse(HostBytesRef bytes);

/* The text reversed by user-perceived characters. The argument must have been allocated by this
 * module (a handle it returned); the entry gives it back, so the caller must not. */
HostStringHandle hostwin_string_reverse(HostStringHandle text);

/* The strings joined by "|"; no strings give the empty text. */
HostStringHandle hostwin_strings_join(const HostStrView* items, size_t count);

/* An unchanged copy of the text. */
HostStringHandle hostwin_string_copy(HostStrRef text);

/* Same as hostwin_free_bytes. */
void hostwin_free_buffer(void* ptr);

#ifdef __cplusplus
}
#endif

#endif /* ORBHOST_H */
