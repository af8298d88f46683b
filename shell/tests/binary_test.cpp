/* binary_test.cpp - the tidewisp executable itself, started on a real X display (run under
 * xvfb-run) with a temporary home: its window is mapped, the shipped packs are installed in
 * the data folder, and its core serves the host version and the page from them. */
#include "shelltest.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

/* true when a mapped top-level window of WM_CLASS "tidewisp" is on the display. */
static bool programWindowMapped()
{
    xcb_connection_t *x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x) != 0) {
        xcb_disconnect(x);
        return false;
    }
    bool found = false;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(x, xcb_query_tree(x, root), nullptr);
    if (tree != nullptr) {
        xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; i++) {
            xcb_get_property_reply_t *cls = xcb_get_property_reply(
                x, xcb_get_property(x, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
            xcb_get_window_attributes_reply_t *attr =
                xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, children[i]), nullptr);
            if (cls != nullptr && attr != nullptr) {
                std::string name((const char *)xcb_get_property_value(cls), xcb_get_property_value_length(cls));
                found = name.find("tidewisp") != std::string::npos && attr->map_state == XCB_MAP_STATE_VIEWABLE;
            }
            free(cls);
            free(attr);
        }
        free(tree);
    }
    xcb_disconnect(x);
    return found;
}

/* Ends the started program when the test ends, a failed assertion included, so no program is
 * left holding the core's port. */
struct ProgramGuard {
    pid_t pid;
    ~ProgramGuard()
    {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(Executable, StartsWithWindowPacksAndServer)
{
    TempDir home;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        execl(TW_PROGRAM, TW_PROGRAM, (char *)nullptr);
        _exit(127);
    }
    ProgramGuard guard{child};
    Reply version;
    bool exited = false;
    waitUntil([&] {
        exited = waitpid(child, nullptr, WNOHANG) == child;
        if (!exited)
            version = httpGet(19999, "/hostversion");
        return exited || version.valid;
    }, 60000);
    ASSERT_FALSE(exited);
    ASSERT_TRUE(version.valid);
    EXPECT_NE(std::string::npos, version.body.find("\"appname\":\"tidewisp\""));
    EXPECT_NE(std::string::npos, version.body.find("\"device\":\"M|"));
    EXPECT_NE(std::string::npos, version.body.find("\"hostversion\":\"M.1.16.568\""));

    std::string data = home.path() + "/.local/share/tidewisp";
    EXPECT_EQ("M.1.16.568", readFile(data + "/version.key"));
    EXPECT_EQ(readFile(TW_APP_PACK_FILE), readFile(data + "/A000001.tilecask"));
    EXPECT_EQ(readFile(TW_CHART_PACK_FILE), readFile(data + "/A000002.tilecask"));
    EXPECT_EQ("Off\n4800", readFile(data + "/usbport.key"));
    Reply page = httpGet(19999, "/app/tilecask.html");
    EXPECT_EQ("200 OK", page.status);
    EXPECT_NE(std::string::npos, page.body.find("<"));

    EXPECT_TRUE(waitUntil(programWindowMapped, 30000));
}
