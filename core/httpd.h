/* httpd.h - the HTTP/1.1 server: the accept loop and one thread per connection.
 * Tested by tests/httpd_test.cpp. */
#pragma once

extern int httpd_running;  /* 1 while the accept loop listens; atomic access */
extern int sockfd;         /* the listening socket */
extern int httpd_done;     /* set when the accept loop has ended, listening or not */
extern int httpd_connections; /* connection threads running; atomic access */
/* errno of the accept loop's failed bind (EADDRINUSE: another program listens on the port), 0
 * while no bind failed. Written by the accept loop before it sets httpd_done; the shell reads it
 * once start_server has returned, to tell the user why its page has no server. Atomic access. */
extern int httpdBindError;

/* Receive time-out of a connection in seconds (plus 0.1 s); 120 in the program, shorter in tests. */
extern int httpdReceiveTimeout;

/* A header line "Content-Length:%d": the name exactly in this case, optional blanks, a
 * decimal number (clamped to INT_MIN..INT_MAX, never overflowing). Returns 1 with *value
 * set when the line is such a header, else 0. Used for requests and for the downloader's
 * answers alike. */
int httpContentLength(const char *line, int *value);

/* The per-run request key: the shell makes a fresh random one at every start and its web view
 * sends it in this header with every request. While a key is set, a request without the
 * matching header is answered "403 Forbidden" from its header block alone, so links opened
 * outside the program's window (mail, chat, bookmarks, other browsers) never drive the core. */
#define HTTPD_KEY_HEADER "X-Tidewisp-Key"
#define HTTPD_KEY_MAX 128         /* longest key text accepted */

/* Sets the request key (text, at most HTTPD_KEY_MAX bytes); null or "" leaves requests
 * unkeyed, as tests and benchmarks run the core. Call before start_server: the key is read
 * without a lock afterwards. The key is kept in memory only, never logged or served.
 * Returns 0, or -1 (key unchanged) when it is too long. */
int httpdSetRequestKey(const char *key);

int http_server(void);
void *connection(int sock);
int start_httpd(void);
int stop_httpd(void);
