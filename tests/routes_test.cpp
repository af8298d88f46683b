/* routes_test.cpp - replies the route table writes itself, with a device string that holds
 * the characters that would break the page's JSON parse. */
#include "testutil.h"

#include <gtest/gtest.h>

TEST(Routes, HostVersionEscapesItsValues)
{
    static TempDir dir;
    int port = startCore(dir.path(), "M|A1\"B|Linux 12 x\\y|boat/\"1\"|");
    Reply r = httpGet(port, "/hostversion");
    EXPECT_EQ("200 OK", r.status);
    EXPECT_EQ("text/plain; charset=UTF-8", r.contentType);
    EXPECT_EQ("no-cache, no-store, must-revalidate", r.header("Cache-Control"));
    EXPECT_EQ("{\"hostversion\":\"M.1.16.568\",\"locale\":\"\",\"alang\":\"en\",\"skin\":\"Navy Blue\","
              "\"device\":\"M|A1\\\"B|Linux 12 x\\\\y|boat\\/\\\"1\\\"|\",\"appname\":\"tidewisp\"}",
              r.body);
    Reply quit = httpGet(port, "/quit!x");
    EXPECT_FALSE(quit.valid); /* no reply; the connection just ends */
}
