/* httpd.h - the HTTP/1.1 server: the accept loop and one thread per connection.
 * Tested by tests/httpd_test.cpp. */
#pragma once

extern int httpd_running;  /* 1 while the accept loop listens; atomic access */
extern int sockfd;         /* the listening socket */
extern int httpd_done;     /* set when the accept loop has ended, listening or not */
extern int httpd_connections; /* connection threads running; atomic access */

/* Receive time-out of a connection in seconds (plus 0.1 s); 120 in the program, shorter in tests. */
extern int httpdReceiveTimeout;

int http_server(void);
void *connection(int sock);
int start_httpd(void);
int stop_httpd(void);
