/* The interface from C11: the header compiles as C, and the echo and the frees work through it. */
#include <stdio.h>
#include <string.h>

#include "native/orbhost.h"

/* Calls the echo, copy and free entries from plain C and counts the checks that do not hold. A
   failed check does not stop the later ones; main turns a non-zero count into exit code 1. */
static int failures = 0;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "orbhost_c_test: %s\n", what);
    ++failures;
  }
}

int main(void) {
  HostBytesRef empty = {NULL, 0};
  HostStringHandle invalid = hostwin_bridge_echo_json(empty);
  const char* fixed = "{\"error\": \"Invalid input\"}";
  expect(invalid.len == strlen(fixed) && memcmp(invalid.ptr, fixed, invalid.len) == 0,
         "echo of empty input is the fixed invalid-input text");
  hostwin_free_string(invalid.ptr);

  const char* obj = "{\"a\":1}";
  HostBytesRef in = {(const uint8_t*)obj, strlen(obj)};
  HostStringHandle echo = hostwin_bridge_echo_json(in);
  expect(echo.ptr != NULL && echo.len > 0, "echo of an object answers");
  /* The input {"a":1} holds no letter t, so finding one shows that something was added, such as
     the name timestamp or the value true. */
  expect(echo.ptr != NULL && memchr(echo.ptr, 't', echo.len) != NULL, "echo sets its members");
  hostwin_free_string(echo.ptr);

  HostBytesHandle copy = hostwin_bytes_copy(empty);
  expect(copy.len == 0, "copy of nothing has length 0");
  hostwin_free_bytes(copy.ptr);

  hostwin_free_string(NULL);
  hostwin_free_bytes(NULL);
  hostwin_free_buffer(NULL);
  if (failures == 0) printf("orbhost_c_test: ok\n");
  return failures == 0 ? 0 : 1;
}
