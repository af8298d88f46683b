/* testutil.h - what the tests share: a temporary data folder, SQLite files built from SQL
 * text, the core started on a free loopback port, and a raw HTTP client with time-outs. */
#pragma once

#include <sqlite3.h>
#include <cstdio>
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

/* The core as a program of its own: corerun on folder and port (0: any free port), with only
 * its own descriptors. The constructor waits (at most 10 s) for its first line; the
 * destructor kills it unless wait() reaped it. */
struct CoreProcess {
    pid_t pid = -1;
    FILE *out = nullptr;
    std::string firstLine; /* "listening on 127.0.0.1:<port>", or what it printed instead */
    CoreProcess(const std::string &folder, int port);
    ~CoreProcess();
    int port() const; /* read from firstLine; 0 when it did not listen */
    int wait();       /* waits (at most 10 s) for it to end; its wait status */
};

/* Descriptors the process pid holds open, or -1; *highest gets the largest number. */
int openFiles(pid_t pid, int *highest = nullptr);
/* Descriptors of the process pid open on the file itself (same device and inode; a file
 * deleted since it was opened counts too), or -1 when file cannot be looked at. */
int openFilesOn(pid_t pid, const std::string &file);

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
