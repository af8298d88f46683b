/* download_test.cpp - the pack downloader against a publisher stand-in on loopback: the
 * "/download/" record and state machine, resume, retries, the end check, installing chart
 * and application packs, TLS with a test certificate authority, the HTTP client's header
 * rules, the publisher setting and "/getcrc32/".
 *
 * One core per test program (the record is global); each test uses pack ids of its own and
 * writes publisher.key for its own stand-in. Retry and resolve pauses and the connect
 * time-out are shortened. */
#include "testutil.h"
#include "publisher_standin.h"

#include "core/appstate.h"
#include "core/download.h"
#include "core/packdb.h"
#include "core/tcpconnect.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The start value -99 is one that no test expects, so a reply that can't be read shows up as a
// failed comparison instead of passing for a zero.
struct Record {
    int id = -99, b = -99, s = -99, e = -99;
};

// sscanf fills the fields from left to right and stops at the first mismatch; the fields after
// that point keep -99. The names and their order must therefore match the reply exactly.
Record parseRecord(const std::string &body)
{
    Record r;
    sscanf(body.c_str(), "{\"id\":%d,\"b\":%d,\"s\":%d,\"e\":%d}", &r.id, &r.b, &r.s, &r.e);
    return r;
}

// The same size and seed give the same bytes on every run, and a shorter pack of one seed is the
// beginning of a longer one. Unsigned overflow wraps by definition, and the top byte is taken
// because the low bits of such a generator repeat after short periods.
std::string packBytes(size_t n, unsigned int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        s[i] = (char)(seed >> 24);
    }
    return s;
}

// The expected CRC comes from zlib and not from the core's own functions, so an error in those
// can't cancel itself out.
unsigned int zcrc(const std::string &s) { return (unsigned int)crc32(0L, (const Bytef *)s.data(), (uInt)s.size()); }

// Eight lower-case digits with leading zeros, so 0x1f becomes 0000001f. Both the start text and
// the expected "/getcrc32/" replies use this form.
std::string hex8(unsigned int v)
{
    char t[16];
    snprintf(t, sizeof t, "%08x", v);
    return t;
}

/* The start text as the page sends it: the blanks percent-encoded. */
std::string startPath(int id, int version, size_t size, unsigned int crc)
{
    // Pack 10, version 7 and 300000 bytes give "/download/10%207%20300000%20" and then the eight
    // CRC digits.
    return "/download/" + std::to_string(id) + "%20" + std::to_string(version) + "%20" + std::to_string(size) +
           "%20" + hex8(crc);
}

/* True when a thread of this process is blocked in a receive on a socket whose peer is
 * 127.0.0.1:port: the downloader has passed its tests and waits for the next block. */
bool receivingFrom(int port)
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(tasks)) {
        if (e->d_name[0] == '.' || found)
            continue;
        // For a blocked thread this proc file starts with the system call number in decimal,
        // followed by the arguments in hexadecimal. A running thread has a word there instead, so
        // strtol finds no digits and the thread is passed over.
        std::string text = readFile(std::string("/proc/self/task/") + e->d_name + "/syscall");
        char *end = nullptr;
        long nr = strtol(text.c_str(), &end, 10);
        if (end == text.c_str() || (nr != SYS_recvfrom && nr != SYS_read && nr != SYS_recvmsg))
            continue;
        // All three calls accepted above take the descriptor as their first argument.
        int fd = (int)strtol(end, nullptr, 16);
        struct sockaddr_in peer;
        socklen_t len = sizeof peer;
        if (getpeername(fd, (struct sockaddr *)&peer, &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            found = true;
    }
    closedir(tasks);
    return found;
}

// A file that can't be examined gives -1, which keeps "not there" apart from an empty file;
// several tests expect a partial file of exactly 0 bytes.
long fileSize(const std::string &file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

/* The core for this program, with an application pack (one row) and a chart pack (one tile)
 * in its data folder. */
struct Core {
    TempDir dir;
    int port = 0;
    Core()
    {
        // The packs are written before startCore, so the core finds them in its folder. The row of
        // the application pack says "shipped app" so that a test can tell it from a downloaded
        // pack.
        makeDb(dir.file("A000001.tilecask"),
               "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);"
               "INSERT INTO kvt VALUES('/app/probe.txt','shipped app',4,'**');");
        makeDb(dir.file("A000002.tilecask"),
               "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);"
               "CREATE TABLE tiles (zyx INTEGER PRIMARY KEY, png BLOB);"
               "INSERT INTO tiles VALUES(1, x'89504E470D0A1A0A0000');");
        port = startCore(dir.path());
    }
};

// The first test that asks starts the core and all others share it, along with its folder and its
// download record. That is why tests keep to their own pack ids.
Core &core()
{
    static Core c;
    return c;
}

class Download : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = core().port;
        ASSERT_GT(port_, 0);
        downloadSetPauses(5, 1);
        tcpSetConnectTimeout(500);
        unlink(key("publisher").c_str());
        unlink(key("publisher-ca").c_str());
    }

    std::string key(const std::string &name) { return core().dir.file(name + ".key"); }
    // The downloader's own naming, which must be met exactly: pack 10 is collected in N000010.temp
    // and installed as A000010.tilecask.
    std::string partial(int id)
    {
        char t[32];
        snprintf(t, sizeof t, "N%06d.temp", id);
        return core().dir.file(t);
    }
    std::string pack(int id)
    {
        char t[32];
        snprintf(t, sizeof t, "A%06d.tilecask", id);
        return core().dir.file(t);
    }
    /* No pack and no partial file of these ids (from an earlier run in this process). */
    void fresh(std::initializer_list<int> ids)
    {
        for (int id : ids) {
            unlink(pack(id).c_str());
            unlink(partial(id).c_str());
        }
    }
    void usePublisher(const std::string &url) { writeFile(key("publisher"), url); }
    void usePlain(const PublisherStandin &s) { usePublisher("http://127.0.0.1:" + std::to_string(s.port())); }

    // The checks are EXPECT because a function that returns a value can't use ASSERT. After a bad
    // reply the caller gets a Record with -99 in it.
    Record ask(const std::string &path)
    {
        Reply r = httpGet(port_, path);
        EXPECT_TRUE(r.valid) << path;
        EXPECT_EQ("text/plain; charset=UTF-8", r.contentType);
        return parseRecord(r.body);
    }
    // A single star only reads the record, two stars cancel, and any other text is taken as a
    // start.
    Record poll() { return ask("/download/*"); }
    // Announces the true size and CRC of the bytes. A test that needs a false value builds its
    // path with startPath itself.
    Record start(int id, int version, const std::string &bytes) { return ask(startPath(id, version, bytes.size(), zcrc(bytes))); }
    /* Polls until the state is 0 again, for at most ms. */
    Record waitIdle(int ms = 15000)
    {
        // State 0 also means "not begun", so this works only after a start whose reply already
        // shows another state; otherwise the first poll ends the wait. The steady clock keeps the
        // limit right when the system time is changed. On a time-out the failure is recorded and
        // the last record returned.
        Record r;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            r = poll();
            if (r.s == 0)
                return r;
            usleep(5000);
        } while (std::chrono::steady_clock::now() < until);
        ADD_FAILURE() << "download did not end within " << ms << " ms";
        return r;
    }
    /* Polls until at least bytes are held (bounded). */
    Record waitBytes(int bytes)
    {
        // Gives up after 2000 rounds of 5 ms, about ten seconds, and also when the download has
        // ended. Neither is reported as a failure here, so callers check b themselves.
        Record r;
        for (int i = 0; i < 2000; i++) {
            r = poll();
            if (r.b >= bytes || r.s == 0)
                return r;
            usleep(5000);
        }
        return r;
    }
    // The request target the downloader has to send, character for character; p is the number of
    // bytes already held.
    std::string target(int id, int version, long offset)
    {
        return "/ajax3.php?download=" + std::to_string(id) + "&v=" + std::to_string(version) +
               "&p=" + std::to_string(offset) + "&u=0";
    }

    int port_ = 0;
};

} // namespace

/* Runs first in the program, so the record is still the one of program start (when the
 * tests are repeated in one process, the last download's). */
TEST_F(Download, RecordIsZeroAtStartAndCancelWhileIdleChangesNothing)
{
    // A static outlives the test object, so when the tests are repeated in one process only the
    // first round demands zeros. Later rounds compare with the record as it was before the cancel.
    static bool firstRun = true;
    Record before = poll();
    if (firstRun) {
        EXPECT_EQ(0, before.id);
        EXPECT_EQ(0, before.b);
        EXPECT_EQ(0, before.s);
        EXPECT_EQ(0, before.e);
    }
    firstRun = false;
    Record r = ask("/download/**");
    EXPECT_EQ(0, r.s);
    EXPECT_EQ(before.id, r.id);
    EXPECT_EQ(before.b, r.b);
    EXPECT_EQ(before.e, r.e);
}

TEST_F(Download, CleanDownloadIsInstalled)
{
    fresh({10});
    const std::string bytes = packBytes(300000, 1);
    PublisherStandin s(bytes);
    ASSERT_GT(s.start(), 0);
    usePlain(s);
    // An older pack of the same id is in place, so the test also shows that installing replaces
    // it.
    writeFile(pack(10), "installed before");

    Record r = start(10, 7, bytes);
    // The reply to the start already shows state 1, before any byte has come. waitIdle relies on
    // this.
    EXPECT_EQ(1, r.s);
    r = waitIdle();
    EXPECT_EQ(10, r.id);
    EXPECT_EQ(300000, r.b);
    EXPECT_EQ(0, r.e);
    // Compared inside EXPECT_TRUE so that a failure doesn't print 300000 binary bytes.
    EXPECT_TRUE(readFile(pack(10)) == bytes);
    EXPECT_FALSE(fileExists(partial(10)));
    ASSERT_EQ(1u, s.requests().size());
    EXPECT_EQ("GET " + target(10, 7, 0) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n\r\n",
              s.requests()[0]);
    /* the record stays after the end */
    r = poll();
    EXPECT_EQ(10, r.id);
    EXPECT_EQ(300000, r.b);
    EXPECT_EQ(0, r.s);
}

TEST_F(Download, ResumesFromThePartialFile)
{
    fresh({11});
    const std::string bytes = packBytes(250000, 2);
    // Not a multiple of 65536, so the request shows that a resume goes on from the exact size of
    // the file and isn't rounded down to a block.
    const size_t k = 70001;
    writeFile(partial(11), bytes.substr(0, k));
    PublisherStandin s(bytes);
    ASSERT_GT(s.start(), 0);
    usePlain(s);

    start(11, 3, bytes);
    Record r = waitIdle();
    EXPECT_EQ(0, r.e);
    EXPECT_EQ(250000, r.b);
    ASSERT_EQ(1u, s.targets().size());
    EXPECT_EQ(target(11, 3, (long)k), s.targets()[0]);
    /* installed only because the CRC over the bytes read back and received matched */
    EXPECT_TRUE(readFile(pack(11)) == bytes);
    EXPECT_FALSE(fileExists(partial(11)));
}

TEST_F(Download, CompletePartialFileIsInstalledWithoutARequest)
{
    fresh({12});
    const std::string bytes = packBytes(140000, 3);
    writeFile(partial(12), bytes);
    PublisherStandin s(bytes);
    ASSERT_GT(s.start(), 0);
    usePlain(s);

    start(12, 1, bytes);
    Record r = waitIdle();
    EXPECT_EQ(0, r.e);
    EXPECT_EQ(140000, r.b);
    // The file already has the announced size, so it only has to pass the CRC check before it is
    // installed.
    EXPECT_TRUE(s.requests().empty());
    EXPECT_TRUE(readFile(pack(12)) == bytes);
    EXPECT_FALSE(fileExists(partial(12)));
}

TEST_F(Download, UnusableAnswersEndWithServerNotFoundAndKeepThePartialFile)
{
    fresh({13});
    struct Row {
        const char *name;
        StandinAnswer answer;
    };
    Row rows[] = {
        {"chunked", {}},
        {"no Content-Length", {}},
        {"Content-Length 0", {}},
        {"negative Content-Length", {}},
        {"Content-Length in lower case", {}},
    };
    // The answers are set by index and must stay in the order of the names above.
    rows[0].answer.chunked = true;
    rows[1].answer.noLength = true;
    rows[2].answer.length = 0;
    rows[3].answer.length = -5;
    rows[3].answer.rawHead = "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n";
    rows[4].answer.rawHead = "HTTP/1.1 200 OK\r\ncontent-length: 180000\r\n\r\n";

    const std::string bytes = packBytes(200000, 4);
    const std::string held = bytes.substr(0, 65536);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Written anew for each row, so each one starts with exactly one block of 65536 bytes
        // held.
        writeFile(partial(13), held);
        PublisherStandin s(bytes);
        s.setAnswer(row.answer);
        ASSERT_GT(s.start(), 0);
        usePlain(s);
        start(13, 1, bytes);
        Record r = waitIdle();
        EXPECT_EQ(-2, r.e);
        EXPECT_EQ(65536, r.b);
        // One request only: an answer without a usable length ends the download at once and isn't
        // retried, unlike a connection that breaks during the body.
        EXPECT_EQ(1u, s.requests().size());
        EXPECT_TRUE(readFile(partial(13)) == held);
        EXPECT_FALSE(fileExists(pack(13)));
    }
    unlink(partial(13).c_str());
}

TEST_F(Download, ServerClosingAfter100000BytesStillCompletes)
{
    fresh({14});
    const std::string bytes = packBytes(300000, 5);
    PublisherStandin s(bytes);
    StandinAnswer a;
    // Each answer yields one whole block of 65536 bytes and 34464 bytes that don't fill the next,
    // so each request starts just one block further on. The fifth begins at 262144 and needs only
    // 37856 bytes, which fit before the close.
    a.closeAfter = 100000;
    s.setAnswer(a);
    ASSERT_GT(s.start(), 0);
    usePlain(s);

    start(14, 2, bytes);
    Record r = waitIdle();
    EXPECT_EQ(0, r.e);
    EXPECT_TRUE(readFile(pack(14)) == bytes);
    /* one block per answer; the rest of each answer is dropped and asked for again */
    std::vector<std::string> want = {target(14, 2, 0), target(14, 2, 65536), target(14, 2, 131072),
                                     target(14, 2, 196608), target(14, 2, 262144)};
    EXPECT_EQ(want, s.targets());
}

TEST_F(Download, ServerClosingBeforeTheFirstBlockGivesNetworkErrorAfterSixRequests)
{
    fresh({15});
    const std::string bytes = packBytes(200000, 6);
    PublisherStandin s(bytes);
    StandinAnswer a;
    // Less than one block, so no request makes progress: the 1000 bytes of each answer are thrown
    // away and the next one asks from 0 again until the retries are used up.
    a.closeAfter = 1000;
    s.setAnswer(a);
    ASSERT_GT(s.start(), 0);
    usePlain(s);

    start(15, 1, bytes);
    Record r = waitIdle();
    EXPECT_EQ(-3, r.e);
    EXPECT_EQ(0, r.b);
    EXPECT_EQ(6u, s.requests().size());
    EXPECT_EQ(0, fileSize(partial(15))); /* created, nothing written: kept for a resume */
    EXPECT_FALSE(fileExists(pack(15)));
    unlink(partial(15).c_str());
}

TEST_F(Download, WrongCrcFailsAndDeletesThePartialFile)
{
    fresh({16});
    const std::string bytes = packBytes(100000, 7);
    writeFile(pack(16), "the pack in use");
    PublisherStandin s(bytes);
    ASSERT_GT(s.start(), 0);
    usePlain(s);

    // Flipping one bit of the announced CRC makes good bytes fail the check. All 100000 bytes
    // arrive, then the partial file is deleted, since a resume from it would fail again, and the
    // pack in use stays.
    ask(startPath(16, 1, bytes.size(), zcrc(bytes) ^ 1u));
    Record r = waitIdle();
    EXPECT_EQ(-5, r.e);
    EXPECT_EQ(100000, r.b);
    EXPECT_FALSE(fileExists(partial(16)));
    EXPECT_EQ("the pack in use", readFile(pack(16)));
}

TEST_F(Download, InstallThatCannotRenameKeepsBothFilesAndSaysSo)
{
    fresh({22});
    const std::string bytes = packBytes(90000, 14);
    /* a folder with something in it where the pack should go: the rename must fail */
    mkdir(pack(22).c_str(), 0700);
    writeFile(pack(22) + "/keep", "x");
    PublisherStandin s(bytes);
    ASSERT_GT(s.start(), 0);
    usePlain(s);

    start(22, 1, bytes);
    Record r = waitIdle();
    EXPECT_EQ(-1, r.e);
    EXPECT_EQ(90000, r.b);
    EXPECT_TRUE(readFile(partial(22)) == bytes); /* verified, kept for the next start */
    EXPECT_EQ("x", readFile(pack(22) + "/keep"));
    // rmdir takes only an empty folder, so the file in it goes first. fresh() couldn't clean this
    // up, because unlink doesn't remove folders.
    unlink((pack(22) + "/keep").c_str());
    rmdir(pack(22).c_str());
    unlink(partial(22).c_str());
}

TEST_F(Download, PartialFileLongerThanThePackFailsWithoutARequest)
{
    fresh({17});
    const std::string bytes = packBytes(50000, 8);
    // With 60000 bytes held for a pack of 50000 there is nothing to ask for and the file can't be
    // the right one, so it ends like a failed CRC and is deleted.
    writeFile(partial(17), packBytes(60000, 9));
    PublisherStandin s(bytes);
    ASSERT_GT(s.start(), 0);
    usePlain(s);

    start(17, 1, bytes);
    Record r = waitIdle();
    EXPECT_EQ(-5, r.e);
    EXPECT_TRUE(s.requests().empty());
    EXPECT_FALSE(fileExists(partial(17)));
    EXPECT_FALSE(fileExists(pack(17)));
}

TEST_F(Download, CancelDuringTheTransferKeepsThePartialFileForTheNextStart)
{
    fresh({18});
    const std::string bytes = packBytes(600000, 10);
    PublisherStandin s(bytes);
    StandinAnswer gated;
    // The gate opens a pause at byte 196708: three whole blocks have arrived and the fourth is
    // under way, so the cancel is certain to come during the transfer.
    gated.gateAt = 3 * 65536 + 100;
    s.setAnswer(gated);
    ASSERT_GT(s.start(), 0);
    usePlain(s);

    start(18, 4, bytes);
    Record r = waitBytes(3 * 65536);
    EXPECT_EQ(2, r.s);
    EXPECT_EQ(3 * 65536, r.b);
    r = ask("/download/**");
    EXPECT_EQ(3, r.s);
    s.openGate();
    r = waitIdle();
    EXPECT_EQ(-7, r.e);
    EXPECT_FALSE(fileExists(pack(18)));
    long kept = fileSize(partial(18));
    // The block under way may or may not be finished after the cancel, so the exact size isn't
    // fixed. What must hold is that the file has whole blocks only, at least three, and that the
    // record names its size.
    EXPECT_EQ((long)r.b, kept);
    EXPECT_EQ(0, kept % 65536);
    EXPECT_GE(kept, 3 * 65536);

    s.setAnswer(StandinAnswer());
    start(18, 4, bytes);
    r = waitIdle();
    EXPECT_EQ(0, r.e);
    ASSERT_EQ(2u, s.targets().size());
    EXPECT_EQ(target(18, 4, kept), s.targets()[1]);
    EXPECT_TRUE(readFile(pack(18)) == bytes);
}

/* The cancel comes while the last block is on its way: no test of the thread sees it before the
 * pack is whole, so the pack is installed, and the record still says cancelled. */
TEST_F(Download, CancelDuringTheLastBlockInstallsAndSaysAborted)
{
    fresh({23});
    const std::string bytes = packBytes(150000, 15);
    writeFile(pack(23), "the pack in use");
    PublisherStandin s(bytes);
    StandinAnswer gated;
    gated.gateAt = 140000; /* inside the last block (131072 to 150000) */
    s.setAnswer(gated);
    ASSERT_GT(s.start(), 0);
    usePlain(s);

    start(23, 1, bytes);
    Record r = waitBytes(2 * 65536);
    EXPECT_EQ(2 * 65536, r.b);
    bool waiting = false;
    // Two blocks in the record don't prove that the thread has already made its last test for a
    // cancel. Seeing it blocked in a receive does, and only then may the cancel be sent. The loop
    // ends after about 4 s, and the assertion below stops the test if the state was never seen.
    for (int i = 0; i < 2000 && !waiting; i++) {
        waiting = receivingFrom(s.port());
        if (!waiting)
            usleep(2000);
    }
    ASSERT_TRUE(waiting);
    r = ask("/download/**");
    EXPECT_EQ(3, r.s);
    s.openGate();
    r = waitIdle();
    // The two results stand side by side on purpose: e says cancelled while b is the full 150000
    // and the new pack is in place.
    EXPECT_EQ(-7, r.e);
    EXPECT_EQ(150000, r.b);
    EXPECT_TRUE(readFile(pack(23)) == bytes);
    EXPECT_FALSE(fileExists(partial(23)));
    EXPECT_EQ(1u, s.requests().size());
}

/* A cancel that reaches the record before the started thread takes the request: the thread
 * ends at once with -7, asks for nothing and touches no file. Run on this thread so the order
 * is certain. */
TEST_F(Download, CancelBeforeTheThreadBeginsEndsIt)
{
    fresh({24});
    PublisherStandin s(packBytes(1000, 16));
    ASSERT_GT(s.start(), 0);
    usePlain(s);
    // The record is about to be written by hand, which is allowed only while no download thread
    // uses it.
    ASSERT_EQ(0, poll().s);
    // Puts the record in the state of an accepted start without creating a thread: the text with
    // plain blanks, then state 1. The text comes before the state, as the state announces that it
    // is ready.
    snprintf(twApp.dlParam, sizeof twApp.dlParam, "24 1 1000 %08x", zcrc(packBytes(1000, 16)));
    appSet(&twApp.dlState, 1);
    Record r = ask("/download/**");
    EXPECT_EQ(3, r.s);
    // Runs the thread's function as an ordinary call, so it has finished when the next poll is
    // made.
    EXPECT_EQ(nullptr, download(nullptr));
    r = poll();
    EXPECT_EQ(0, r.s);
    EXPECT_EQ(-7, r.e);
    EXPECT_TRUE(s.requests().empty());
    EXPECT_FALSE(fileExists(partial(24)));
    EXPECT_FALSE(fileExists(pack(24)));
}

/* A publisher host that swallows the connect (its SYNs go unanswered): the download gives up
 * after the connect time-out, not after the kernel's two minutes of SYN retries. */
TEST_F(Download, SwallowedConnectEndsWithServerNotFound)
{
    fresh({25});
    SwallowingListener gone;
    ASSERT_TRUE(gone.ok());
    usePublisher("http://127.0.0.1:" + std::to_string(gone.port()));
    const std::string bytes = packBytes(1000, 17);

    start(25, 1, bytes);
    // Five seconds leave plenty of room for the 500 ms connect time-out set in SetUp and are still
    // far below the kernel's own limit. The partial file is created before the connect, hence the
    // size of 0 rather than -1.
    Record r = waitIdle(5000);
    EXPECT_EQ(0, r.s);
    EXPECT_EQ(-2, r.e);
    EXPECT_EQ(0, r.b);
    EXPECT_EQ(0, fileSize(partial(25))); /* kept for a resume */
    EXPECT_FALSE(fileExists(pack(25)));
    unlink(partial(25).c_str());
}

TEST_F(Download, SecondStartWhileRunningIsDropped)
{
    fresh({19, 20});
    const std::string bytes = packBytes(300000, 11);
    PublisherStandin s(bytes);
    StandinAnswer gated;
    gated.gateAt = 65536;
    s.setAnswer(gated);
    ASSERT_GT(s.start(), 0);
    usePlain(s);

    start(19, 1, bytes);
    Record r = waitBytes(65536);
    // A copy of the text, because twApp.dlParam is the live buffer that a wrongly accepted second
    // start would overwrite.
    const std::string param = twApp.dlParam;
    r = start(20, 1, bytes);
    // The refused start is answered with the record of the running download, so the page sees pack
    // 19 and not an error.
    EXPECT_EQ(2, r.s);
    EXPECT_EQ(19, r.id);
    EXPECT_EQ(param, std::string(twApp.dlParam));
    s.openGate();
    r = waitIdle();
    EXPECT_EQ(0, r.e);
    EXPECT_EQ(19, r.id);
    // find must return 0, meaning the target begins with pack 19. Pack 20 must not have been asked
    // for at any time.
    for (const std::string &t : s.targets())
        EXPECT_EQ(0u, t.find("/ajax3.php?download=19&"));
    EXPECT_FALSE(fileExists(partial(20)));
    EXPECT_FALSE(fileExists(pack(20)));
}

TEST_F(Download, UnusableStartTextsAreRefusedWithoutTouchingThePack)
{
    fresh({21, 0});
    // Decoded, this is 13 characters and 260 zeros, 273 in all and so over the limit of 255.
    const std::string longText = "/download/21%201%20100%20abcd" + std::string(260, '0');
    struct Row {
        const char *name;
        std::string path;
    } rows[] = {
        {"empty", "/download/"},
        {"three fields", "/download/21%201%20100"},
        {"size 0", "/download/21%201%200%20abcd"},
        {"negative size", "/download/21%201%20-100%20abcd"},
        {"pack id 0", "/download/0%201%20100%20abcd"},
        {"size past int32", "/download/21%201%204294967396%20abcd"},
        {"words", "/download/one%20two%20three%20four"},
        {"over 255 characters", longText},
    };
    PublisherStandin s(packBytes(100, 12));
    ASSERT_GT(s.start(), 0);
    usePlain(s);
    writeFile(pack(21), "installed");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Record r = ask(row.path);
        // The refusal is already in the reply to the start: the state stays 0 and no thread
        // begins, so there is nothing to wait for.
        EXPECT_EQ(0, r.s);
        EXPECT_EQ(-1, r.e);
        EXPECT_EQ(0, poll().s);
    }
    EXPECT_TRUE(s.requests().empty());
    EXPECT_EQ("installed", readFile(pack(21)));
    EXPECT_FALSE(fileExists(partial(21)));
    EXPECT_FALSE(fileExists(partial(0)));
}

TEST_F(Download, ApplicationPackIsReopenedAndServesTheNextAppRequest)
{
    TempDir build;
    // Built in a folder of its own so that the core's data folder holds just the shipped pack
    // until the download puts the new one there. The content must be a real database, since it is
    // opened after the install.
    makeDb(build.file("new.tilecask"), "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);"
                                       "INSERT INTO kvt VALUES('/app/probe.txt','downloaded app',4,'**');");
    const std::string bytes = readFile(build.file("new.tilecask"));
    /* the shipped pack again, should an earlier run in this process have replaced it */
    makeDb(build.file("shipped.tilecask"), "CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);"
                                           "INSERT INTO kvt VALUES('/app/probe.txt','shipped app',4,'**');");
    // rename replaces the file in one step but works only within one file system. The core may
    // still hold the former file open, which is why the pack is opened again on the next line.
    ASSERT_EQ(0, rename(build.file("shipped.tilecask").c_str(), pack(1).c_str()));
    ASSERT_EQ(SQLITE_OK, packdbOpen(PACK_APP, pack(1).c_str()));
    PublisherStandin s(bytes);
    ASSERT_GT(s.start(), 0);
    usePlain(s);

    /* a connection kept open across the install sees the new pack on its next request */
    Client kept(port_);
    ASSERT_TRUE(kept.send(getRequest("/app/probe.txt")));
    EXPECT_EQ("shipped app", parseReply(kept.readReply()).body);

    start(1, 2, bytes);
    Record r = waitIdle();
    EXPECT_EQ(0, r.e);
    EXPECT_TRUE(packdbIsOpen(PACK_APP));
    EXPECT_EQ("downloaded app", httpGet(port_, "/app/probe.txt").body);
    // The second request on the same connection: the pack is looked up for each request and not
    // kept from the time of the connect.
    ASSERT_TRUE(kept.send(getRequest("/app/probe.txt")));
    EXPECT_EQ("downloaded app", parseReply(kept.readReply()).body);
    EXPECT_FALSE(fileExists(partial(1)));
}

TEST_F(Download, ChartPackInstallClosesTheOpenChartPack)
{
    fresh({3});
    // Opened here because an earlier test or an earlier round may have left the chart pack closed.
    // The tile reply below proves that it was really serving before the install.
    ASSERT_EQ(SQLITE_OK, packdbOpen(PACK_CHART, pack(2).c_str()));
    Reply tile = httpGet(port_, "/getTileI/A000002/1");
    EXPECT_EQ("image/png", tile.contentType);

    // These bytes are no database at all. Installing a chart pack checks size and CRC only and
    // doesn't open the result.
    const std::string bytes = packBytes(70000, 13);
    PublisherStandin s(bytes);
    ASSERT_GT(s.start(), 0);
    usePlain(s);
    start(3, 1, bytes);
    Record r = waitIdle();
    EXPECT_EQ(0, r.e);
    // The install of pack 3 closes the open chart pack although that is pack 2. Tile requests then
    // get the GIF until a chart pack is opened again.
    EXPECT_FALSE(packdbIsOpen(PACK_CHART));
    tile = httpGet(port_, "/getTileI/A000002/1");
    EXPECT_EQ("image/gif", tile.contentType);
    EXPECT_TRUE(readFile(pack(3)) == bytes);
}

/* ---------------------------------------------------------------- TLS */

class DownloadTls : public Download {
protected:
    // The base SetUp comes first, as it starts the core and removes publisher-ca.key. Each test
    // then decides for itself whether to trust the test authority.
    void SetUp() override
    {
        Download::SetUp();
        ASSERT_TRUE(ca_.ok());
        ASSERT_TRUE(ca_.writeCaPem(caFile_.file("ca.pem")));
        server_ = ca_.serverContext();
        ASSERT_NE(nullptr, server_);
    }
    // The fixture owns the context. This also runs when SetUp stopped early, and SSL_CTX_free
    // accepts a null pointer.
    void TearDown() override { SSL_CTX_free(server_); }
    // The key file holds the path of the PEM file and not the certificate itself, so caFile_ has
    // to live as long as the download.
    void trustTestCa() { writeFile(key("publisher-ca"), caFile_.file("ca.pem")); }

    // The certificate carries both an IP address and a DNS name, so either form of the publisher's
    // URL can be checked against it.
    TestCa ca_{"IP:127.0.0.1,DNS:localhost"};
    TempDir caFile_;
    SSL_CTX *server_ = nullptr;
};

TEST_F(DownloadTls, VerifiedDownloadWithResumeIsInstalled)
{
    fresh({30});
    const std::string bytes = packBytes(400000, 20);
    PublisherStandin s(bytes, server_);
    StandinAnswer a;
    // Each broken answer gives two whole blocks, so the requests start at 0, 131072 and 262144.
    // The last needs 137856 bytes, which is below the limit, and each retry needs a new TLS
    // session.
    a.closeAfter = 150000; /* retries over TLS as well */
    s.setAnswer(a);
    ASSERT_GT(s.start(), 0);
    trustTestCa();
    usePublisher("https://127.0.0.1:" + std::to_string(s.port()));

    start(30, 1, bytes);
    Record r = waitIdle();
    EXPECT_EQ(0, r.e);
    EXPECT_TRUE(readFile(pack(30)) == bytes);
    EXPECT_EQ(3u, s.requests().size()); /* two blocks of each 150000-byte answer, then the rest */
    ASSERT_FALSE(s.requests().empty());
    EXPECT_NE(std::string::npos, s.requests()[0].find("\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n"));
}

TEST_F(DownloadTls, DnsNameIsCheckedToo)
{
    fresh({31});
    const std::string bytes = packBytes(70000, 21);
    PublisherStandin s(bytes, server_);
    ASSERT_GT(s.start(), 0);
    trustTestCa();
    // The same certificate as for the address, reached by name, so here the DNS entry has to
    // match.
    usePublisher("https://localhost:" + std::to_string(s.port()));
    start(31, 1, bytes);
    Record r = waitIdle();
    EXPECT_EQ(0, r.e);
    EXPECT_TRUE(readFile(pack(31)) == bytes);
}

TEST_F(DownloadTls, UntrustedOrMisnamedServerGivesServerNotFound)
{
    fresh({32});
    const std::string bytes = packBytes(70000, 22);
    TestCa otherName("DNS:packs.example.test");
    ASSERT_TRUE(otherName.ok());
    SSL_CTX *misnamed = otherName.serverContext();
    ASSERT_NE(nullptr, misnamed);
    TempDir otherDir;
    ASSERT_TRUE(otherName.writeCaPem(otherDir.file("ca.pem")));

    struct Row {
        const char *name;
        SSL_CTX *server;
        std::string caFile; /* "" trusts the system store only */
    } rows[] = {
        {"certificate from an unknown authority", server_, ""},
        {"certificate for another name", misnamed, otherDir.file("ca.pem")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PublisherStandin s(bytes, row.server);
        ASSERT_GT(s.start(), 0);
        // The setting of SetUp or of the row before is replaced either way, so no row inherits the
        // trust of another.
        if (row.caFile.empty())
            unlink(key("publisher-ca").c_str());
        else
            writeFile(key("publisher-ca"), row.caFile);
        usePublisher("https://127.0.0.1:" + std::to_string(s.port()));
        start(32, 1, bytes);
        Record r = waitIdle();
        EXPECT_EQ(-2, r.e);
        EXPECT_TRUE(s.requests().empty()); /* nothing was asked over the untrusted session */
        EXPECT_FALSE(fileExists(pack(32)));
    }
    SSL_CTX_free(misnamed);
    unlink(partial(32).c_str());
}

/* A publisher that sends its header and then one byte every 0.2 s: no receive ever times out
 * and the block would take hours. A cancel still ends the download within about a second, the
 * partial file keeps only whole blocks, and the next start is taken. */
TEST_F(DownloadTls, CancelWhileABlockTricklesEndsTheDownload)
{
    struct Row {
        const char *name;
        bool tls;
    } rows[] = {
        {"plain", false},
        {"TLS", true},
    };
    const std::string bytes = packBytes(200000, 23);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fresh({33});
        // One block is held from the beginning, so the kept file can be compared with a known
        // content and the trickled bytes must not be added to it.
        writeFile(partial(33), bytes.substr(0, 65536));
        PublisherStandin s(bytes, row.tls ? server_ : nullptr);
        StandinAnswer slow;
        slow.trickleMs = 200;
        s.setAnswer(slow);
        ASSERT_GT(s.start(), 0);
        trustTestCa();
        usePublisher((row.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(s.port()));

        start(33, 1, bytes);
        // Waits at most five seconds for the request to arrive; the pause that follows would mean
        // nothing before that.
        for (int i = 0; i < 1000 && s.requests().empty(); i++)
            usleep(5000);
        ASSERT_EQ(1u, s.requests().size());
        usleep(500000); /* the header is in, and a few bytes of the block */
        Record r = ask("/download/**");
        EXPECT_EQ(3, r.s);
        // Two seconds are enough for a cancel noticed during the receive, but not for a block of
        // 65536 bytes at five bytes a second.
        r = waitIdle(2000);
        EXPECT_EQ(0, r.s);
        EXPECT_EQ(-7, r.e);
        EXPECT_EQ(65536, r.b);
        EXPECT_TRUE(readFile(partial(33)) == bytes.substr(0, 65536));

        s.setAnswer(StandinAnswer());
        r = start(33, 1, bytes);
        // State 1 shows that the cancelled download has let go of the record; while one is
        // running, a start would be dropped.
        EXPECT_EQ(1, r.s);
        r = waitIdle();
        EXPECT_EQ(0, r.e);
        EXPECT_TRUE(readFile(pack(33)) == bytes);
        EXPECT_EQ(target(33, 1, 65536), s.targets().back());
    }
}

/* ---------------------------------------------------------------- HTTP client */

TEST(DownloadHttpGet, HeaderRules)
{
    struct Row {
        const char *name;
        std::string head;
        // Zero or more is the body length; negative values are errors. A chunked answer gives -6
        // even when it also has a length, and any other header without a usable length gives -3.
        int result;
    } rows[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 12},
        {"no blank after the colon", "HTTP/1.1 200 OK\r\nContent-Length:7\r\n\r\n", 7},
        {"a later length replaces an earlier", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Length: 30\r\n\r\n", 30},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 9\n\n", 9},
        {"status not examined", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n", 5},
        {"no length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", -3},
        {"lower-case name", "HTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\n", -3},
        {"length without digits", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", -3},
        {"chunked", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nTransfer-Encoding: chunked\r\n\r\n", -6},
        {"chunked, first 24 characters", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkyy\r\n\r\n", -6},
        {"huge length clamped", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n", 2147483647},
        {"header block cut off after a length", "HTTP/1.1 200 OK\r\nContent-Length: 4", 4},
        {"endless header block", "", -3},
    };
    /* the endless block: 150 short lines and no end */
    rows[12].head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n";
    // A length was seen on the second line, yet the result must be -3, because the end of the
    // header never comes within what the client is willing to read. In the row before, the stream
    // simply stops after a length, and there the length counts.
    for (int i = 0; i < 150; i++)
        rows[12].head += "X-Filler: " + std::to_string(i) + "\r\n";

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PublisherStandin s("BODYBYTES-and-more");
        StandinAnswer a;
        a.rawHead = row.head;
        // No body is sent after the header, so the result depends on the header alone.
        a.closeAfter = 0;
        s.setAnswer(a);
        ASSERT_GT(s.start(), 0);
        Buff b;
        ASSERT_NE(nullptr, buffInit(&b, 0));
        std::string host = "127.0.0.1:" + std::to_string(s.port());
        EXPECT_EQ(row.result, http_get(host.c_str(), "/ajax3.php?download=1&v=1&p=0&u=0", &b));
        // http_get leaves the connection open in the Buff for reading the body, so closing it is
        // up to the caller.
        close(b.sock);
        buffFree(&b);
    }
}

TEST(DownloadHttpGet, BodyBytesThatCameWithTheHeaderComeFirst)
{
    const std::string pack = packBytes(200000, 30);
    PublisherStandin s(pack);
    ASSERT_GT(s.start(), 0);
    Buff b;
    ASSERT_NE(nullptr, buffInit(&b, 0));
    std::string host = "127.0.0.1:" + std::to_string(s.port());
    ASSERT_EQ(200000 - 5, http_get(host.c_str(), "/ajax3.php?download=1&v=1&p=5&u=0", &b));
    std::string got;
    // The 199995 bytes come as three blocks of 65536 and a last one of 3387, whose short count
    // ends the loop. Ten rounds are only an upper bound. A client that dropped the body bytes read
    // along with the header would fail the comparison below.
    for (int i = 0; i < 10 && got.size() < pack.size() - 5; i++) {
        const char *block = buffGetData(&b, 65536);
        ASSERT_NE(nullptr, block);
        got.append(block, (size_t)b.count);
        if (b.count < 65536)
            break;
    }
    EXPECT_TRUE(got == pack.substr(5));
    close(b.sock);
    buffFree(&b);
    EXPECT_EQ("GET /ajax3.php?download=1&v=1&p=5&u=0 HTTP/1.1\r\nHost: " + host + "\r\n\r\n", s.requests().at(0));
}

TEST(DownloadHttpGet, NoServerAndNoName)
{
    downloadSetPauses(1, 1);
    /* a port nobody listens on any more */
    int port = 0;
    // Binding and closing at once gives a port number that was free a moment ago, so the connect
    // is refused and gives -2.
    int fd = loopbackListener(1, &port);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string host = "127.0.0.1:" + std::to_string(port);
    Buff b;
    ASSERT_NE(nullptr, buffInit(&b, 0));
    EXPECT_EQ(-2, http_get(host.c_str(), "/", &b));
    // Names under .invalid are reserved and never resolve. Name errors give -1, apart from the -2
    // of a failed connect.
    EXPECT_EQ(-1, http_get("nosuch.invalid", "/", &b));
    EXPECT_EQ(-1, http_get("bad host", "/", &b));
    buffFree(&b);
}

/* ---------------------------------------------------------------- publisher setting */

TEST(DownloadPublisher, BaseUrls)
{
    struct Row {
        const char *name, *url;
        int rc, tls;
        const char *host, *port, *hostHeader;
    } rows[] = {
        {"https default port", "https://packs.example.org", 0, 1, "packs.example.org", "443", "packs.example.org"},
        {"http with port", "http://127.0.0.1:8080", 0, 0, "127.0.0.1", "8080", "127.0.0.1:8080"},
        {"default port written out", "HTTPS://host.example:443/", 0, 1, "host.example", "443", "host.example"},
        {"line end from an editor", "http://h.example:81\n", 0, 0, "h.example", "81", "h.example:81"},
        {"IPv6 literal", "http://[::1]:8081", 0, 0, "::1", "8081", "[::1]:8081"},
        {"other scheme", "ftp://h.example", -1, 0, "", "", ""},
        {"no scheme", "h.example:80", -1, 0, "", "", ""},
        {"no host", "http://", -1, 0, "", "", ""},
        {"port 0", "http://h.example:0", -1, 0, "", "", ""},
        {"port 65536", "http://h.example:65536", -1, 0, "", "", ""},
        {"empty port", "http://h.example:", -1, 0, "", "", ""},
        {"a path", "http://h.example/packs", -1, 0, "", "", ""},
        {"user part", "http://user@h.example", -1, 0, "", "", ""},
        {"open bracket", "http://[::1", -1, 0, "", "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        DlPublisher p;
        // Filled with a value that is neither zero nor an empty string, so a field the parser
        // forgets to set can't match by chance.
        memset(&p, 0x5a, sizeof p);
        ASSERT_EQ(r.rc, downloadParsePublisher(r.url, &p));
        // After a refusal only the return code counts; the fields of p aren't examined.
        if (r.rc != 0)
            continue;
        EXPECT_EQ(r.tls, p.tls);
        EXPECT_STREQ(r.host, p.host);
        EXPECT_STREQ(r.port, p.port);
        EXPECT_STREQ(r.hostHeader, p.hostHeader);
    }
}

TEST_F(Download, PublisherKeyReplacesTheHttpsDefault)
{
    DlPublisher p;
    // SetUp has removed publisher.key, so this is the built-in setting. Only its form is checked,
    // TLS on port 443 with some host.
    downloadPublisher(&p);
    EXPECT_EQ(1, p.tls);
    EXPECT_STREQ("443", p.port);
    EXPECT_NE('\0', p.host[0]);
    usePublisher("http://127.0.0.1:9");
    downloadPublisher(&p);
    EXPECT_EQ(0, p.tls);
    EXPECT_STREQ("127.0.0.1", p.host);
    // Text that can't be parsed brings back the built-in TLS setting and doesn't leave the plain
    // one read before.
    usePublisher("not a url");
    downloadPublisher(&p);
    EXPECT_EQ(1, p.tls);
}

/* ---------------------------------------------------------------- "/getcrc32/" */

TEST_F(Download, Crc32Route)
{
    const std::string big = packBytes(300001, 40);
    // One byte more than 300000, so the length is odd and the last piece read can't be a whole
    // block.
    writeFile(core().dir.file("crcbig.bin"), big);
    writeFile(core().dir.file("crcempty.bin"), "");
    writeFile(core().dir.file("crccheck.bin"), "123456789");
    mkdir(core().dir.file("crcdir").c_str(), 0700);
    writeFile(core().dir.file("authsuffix.key"), "S3cr3t!!");
    struct Row {
        const char *name;
        std::string path, body;
    } rows[] = {
        {"empty file", "/getcrc32/crcempty.bin", "{\"crc32\":\"00000000\",\"size\":0}"},
        {"check string", "/getcrc32/crccheck.bin", "{\"crc32\":\"cbf43926\",\"size\":9}"},
        {"large file", "/getcrc32/crcbig.bin", "{\"crc32\":\"" + hex8(zcrc(big)) + "\",\"size\":300001}"},
        {"missing file", "/getcrc32/nosuch.bin", "{\"crc32\":\"none\",\"size\":0}"},
        {"name with a slash", "/getcrc32/crcdir/../crccheck.bin", "{\"crc32\":\"none\",\"size\":0}"},
        {"escaped slash", "/getcrc32/%2Fetc%2Fpasswd", "{\"crc32\":\"none\",\"size\":0}"},
        {"empty name", "/getcrc32/", "{\"crc32\":\"none\",\"size\":0}"},
        {"a folder", "/getcrc32/crcdir", "{\"crc32\":\"none\",\"size\":0}"},
        {"the digest suffix's key file", "/getcrc32/authsuffix.key", "{\"crc32\":\"none\",\"size\":0}"},
        {"path too long", "/getcrc32/" + std::string(400, 'n'), "{\"crc32\":\"none\",\"size\":0}"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Reply reply = httpGet(port_, r.path);
        // Refusals also come with status 200, so the page has to read the body to learn the
        // outcome.
        EXPECT_EQ("200 OK", reply.status);
        EXPECT_EQ("text/plain; charset=UTF-8", reply.contentType);
        EXPECT_EQ(r.body, reply.body);
    }
}
