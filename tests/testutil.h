/* testutil.h - what the tests share: a temporary data folder, SQLite files built from SQL
 * text and read back, another program's read lock on one (a connection of ours, or the sqlite3
 * shell in a child), the core started on a free loopback port in this process or as corerun in
 * a child, and a raw HTTP client with time-outs. */
#pragma once

#include <cstdio>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <sys/types.h>
#include <vector>

/* A fresh folder under /tmp, removed with everything in it by the destructor. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

/* Runs sql (several statements) on a new or existing SQLite file; fails the test on error. */
void makeDb(const std::string &file, const std::string &sql);
void writeFile(const std::string &file, const std::string &bytes);
std::string readFile(const std::string &file);
bool fileExists(const std::string &file);

/* Fills the record for dataFolder as app_init_qt does, on a free port, and starts the core
 * in this process (once per test program: the record is global). Returns the port. */
int startCore(const std::string &dataFolder, const std::string &device = "T|test|Linux test|host|");

/* The core of this test program (startCore) on a fresh folder, as a GoogleTest environment:
 * register one per program with AddGlobalTestEnvironment. The trip database runs with
 * synchronous=OFF: the tests empty its tables between rows and need not wait for the disk. */
class InProcessCore : public ::testing::Environment {
public:
    void SetUp() override;
    TempDir dir;
    int port = 0;
};

/* corerun <folder> <port> [key] as a child process (the real core in a process of its own);
 * the constructor waits (at most 10 s) for its "listening on" line. The destructor kills it
 * with SIGKILL. */
class CoreProcess {
public:
    /* extraEnv: "NAME=value" entries added to the child's environment. */
    CoreProcess(const std::string &folder, int port, const std::string &key = "",
                const std::vector<std::string> &extraEnv = {});
    ~CoreProcess();
    /* The port from the "listening on 127.0.0.1:<port>" line; 0 when it never listened. */
    int port() const;
    pid_t pid() const { return pid_; }
    /* Waits (at most 10 s) for the child to end; returns waitpid's status. */
    int wait();
    /* SIGKILL now, and reap it. */
    void kill();
    const std::string &firstLine() const { return firstLine_; }
private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
    std::string firstLine_;
};

/* Descriptors the process pid holds open, or -1; *highest gets the largest number. */
int openFiles(pid_t pid, int *highest = nullptr);
/* Descriptors of the process pid open on the file itself (same device and inode; a file
 * deleted since it was opened counts too), or -1 when file cannot be looked at. */
int openFilesOn(pid_t pid, const std::string &file);

/* One number that sql (a query of one integer) reads from the SQLite file through a
 * connection of our own: what is on disk. -1 when the file cannot be read within busyMs. */
int onDisk(const std::string &file, const std::string &sql, int busyMs = 5000);

/* Another program reading an SQLite file, as a backup tool does: holds a read lock from the
 * constructor to the destructor. The file must have a table log. */
class ReadLock {
public:
    explicit ReadLock(const std::string &file);
    ~ReadLock();
    bool held() const { return held_; }
private:
    sqlite3 *db_ = nullptr;
    bool held_ = false;
};

/* Another program on an SQLite file: the sqlite3 command-line shell in a child process, started
 * by the constructor (start it before the test's threads: fork is simplest then) and ended by
 * the destructor. lock() takes a lock as such a program would: READER runs "BEGIN; SELECT
 * count(*) FROM log;" (a backup tool reading), EXCLUSIVE "BEGIN EXCLUSIVE;" (a writer that
 * keeps readers out too); it returns once the shell says it holds it (false when it could not
 * within 10 s, or the shell is missing). unlock() commits and returns once the shell has. */
class SqliteShell {
public:
    enum Kind { READER, EXCLUSIVE };
    explicit SqliteShell(const std::string &file);
    ~SqliteShell();
    bool lock(Kind kind);
    bool unlock();
private:
    /* Sends script, then waits at most 10 s for a line that begins with want. */
    bool say(const std::string &script, const std::string &want);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string heard_;
};

/* The two locks another program takes on a file, as rows of a test table: a reader (a backup
 * tool) and BEGIN EXCLUSIVE. */
struct OtherLock {
    const char *name;
    SqliteShell::Kind kind;
};
extern const OtherLock kOtherLocks[2];

/* A loopback TCP client; every receive is bounded by timeoutMs. */
class Client {
public:
    explicit Client(int port, int timeoutMs = 5000);
    ~Client();
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string &bytes);
    /* Reads one HTTP reply (header + Content-Length body); "" on time-out or close. */
    std::string readReply();
    /* Reads until the peer closes or the time-out; returns everything read. */
    std::string readAll();
    /* true when the peer closed (recv returned 0) within timeoutMs. */
    bool closedByPeer();
    void close();
private:
    int fd_ = -1;
    std::string pending_;
};

/* A TCP socket listening on 127.0.0.1 at a free port with this backlog; the fd (port in *port),
 * or -1. */
int loopbackListener(int backlog, int *port);

/* A listener on 127.0.0.1 that swallows connects, like a host that has gone: listen(fd, 0)
 * and connects nobody accepts fill its accept queue, after which the kernel drops the SYNs of
 * every further connect, so that connect waits unanswered. ok() is false when the queue could
 * not be filled. Everything is closed by the destructor. */
class SwallowingListener {
public:
    SwallowingListener();
    ~SwallowingListener();
    bool ok() const { return full_; }
    int port() const { return port_; }
private:
    int fd_ = -1;
    int port_ = 0;
    bool full_ = false;
    std::vector<int> fillers_;
};

struct Reply {
    std::string status;   /* "200 OK" */
    std::string head;     /* the whole header block */
    std::string contentType;
    std::string body;
    bool valid = false;
    std::string header(const std::string &name) const;
};
Reply parseReply(const std::string &raw);

/* One GET or POST on a new connection. */
Reply httpGet(int port, const std::string &path, const std::string &extraHeaders = "");
Reply httpPost(int port, const std::string &path, const std::string &body, const std::string &extraHeaders = "");
/* A request's bytes. */
std::string getRequest(const std::string &path, const std::string &extraHeaders = "");
std::string postRequest(const std::string &path, const std::string &body, const std::string &extraHeaders = "");

/* ---------------------------------------------------------------- damaged files */

/* A trip database as the core makes it (its schema statements), holding logRows log rows
 * (ids 1 up; about 200 bytes each, mostly track points, every 50th a log-book entry) and six
 * kvt rows (documents, a state row, an overlay blob with every byte value). */
void makeTripDb(const std::string &file, int logRows);
/* The file cut to half its length, as a pulled stick or a power cut leaves it. */
void cutToHalf(const std::string &file);
/* `bytes` pseudo-random bytes (from seed) written over the middle of the file. */
void overwriteMiddle(const std::string &file, int bytes, unsigned seed = 1);
/* The rows of table that a plain "SELECT * FROM table" reads from the SQLite file before it
 * fails or ends, each as one text (every column through quote(), joined by ","). */
std::vector<std::string> readableRows(const std::string &file, const std::string &table);
