/* httpd.h - the HTTP/1.1 server: the accept loop and one thread per connection.
 * Tested by tests/httpd_test.cpp. */
#pragma once

extern int httpd_running;  /* 1 while the accept loop listens; atomic access */
extern int sockfd;         /* the listening socket */
extern int httpd_done;     /* set when the accept loop has ended, listening or not */
extern int httpd_connections; /* connection threads running; atomic access */

/* Receive time-out of a connection in seconds (plus 0.1 s); 120 in the program, shorter in tests. */
extern int httpdReceiveTimeout;

/* A header line "Content-Length:%d": the name exactly in this case, optional blanks, a
 * decimal number (clamped to INT_MIN..INT_MAX, never overflowing). Returns 1 with *value
 * set when the line is such a header, else 0. Used for requests and for the downloader's
 * answers alike. */
int httpContentLength(const char *line, int *value);

int http_server(void);
void *connection(int sock);
int start_httpd(void);
int stop_httpd(void);
