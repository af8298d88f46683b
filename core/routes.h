/* routes.h - the route table: one chain of prefix tests for POST and one for GET. */
#pragma once

#include "buff.h"

#define HTTPD_METHOD_MAX 16   /* method field: at most 15 bytes */
#define HTTPD_PATH_MAX 2048   /* path field: at most 2047 bytes; handlers may write inside it */

/* Dispatches one request. path is the decoded path in its HTTPD_PATH_MAX area; for POST body
 * is NUL-terminated and length > 0. The handler sends the reply (or nothing). */
void httpRoute(Buff *reply, const char *method, char *path, char *body, int length);
