/* testutil.h - what the tests share: a temporary data folder, SQLite files built from SQL
 * text and read back, another program's read lock on one, the core started on a free loopback
 * port in this process or as corerun in a child, and a raw HTTP client with time-outs. */
#pragma once

#include <cstdio>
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

/* corerun on dataFolder in a child process, its standard output on a pipe; the constructor
 * waits (at most 10 s) for the first line. extraEnv entries ("NAME=value") are added to the
 * child's environment. The destructor kills and reaps a child that still runs. */
class CoreProcess {
public:
    CoreProcess(const std::string &dataFolder, int port, const std::vector<std::string> &extraEnv = {});
    ~CoreProcess();
    /* The port of the "listening on" line, 0 when the child said something else. */
    int port() const;
    /* Reaps the child (at most 10 s) and returns its wait status. */
    int wait();
    /* SIGKILL now, then reaps the child. */
    void kill();
    pid_t pid = -1;
    std::string firstLine;
private:
    FILE *out_ = nullptr;
};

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
