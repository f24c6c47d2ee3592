/* Entry point of the C unit that exercises the headers from C. */
#ifndef C_HEADERS_H
#define C_HEADERS_H
#ifdef __cplusplus
extern "C" {
#endif
/* 1 + 2 + 3 + 40 + 1 (one STRING) = 47 when everything works. */
int c_headers_roundtrip(void);
#ifdef __cplusplus
}
#endif
#endif
