/* smoke_test.cpp - the core starts on a fresh data folder and answers over loopback. */
#include "testutil.h"

#include <gtest/gtest.h>

TEST(Smoke, StartsAndAnswersHostVersion)
{
    static TempDir dir;
    int port = startCore(dir.path());
    ASSERT_GT(port, 0);
    Reply r = httpGet(port, "/hostversion");
    ASSERT_TRUE(r.valid);
    EXPECT_EQ("200 OK", r.status);
    EXPECT_EQ("{\"hostversion\":\"M.1.16.568\",\"locale\":\"\",\"alang\":\"en\",\"skin\":\"Navy Blue\","
              "\"device\":\"T|test|Linux test|host|\",\"appname\":\"tidewisp\"}",
              r.body);
}
