/* testutil.cpp - shared test helpers (see testutil.h). */
#include "testutil.h"

#include "core/appstate.h"
#include "core/httpd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

TempDir::TempDir()
{
    char tmpl[] = "/tmp/twtest.XXXXXX";
    char *p = mkdtemp(tmpl);
    path_ = p ? p : "";
}

static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

TempDir::~TempDir()
{
    if (!path_.empty())
        nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void makeDb(const std::string &file, const std::string &sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db)) << file;
    char *err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(SQLITE_OK, rc) << msg;
}

void writeFile(const std::string &file, const std::string &bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string readFile(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool fileExists(const std::string &file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0;
}

int startCore(const std::string &dataFolder, const std::string &device)
{
    appFillRecord("en", device.c_str(), dataFolder.c_str(), "tidewisp");
    twApp.port = 0;
    start_server(0);
    return twApp.port;
}

CoreProcess::CoreProcess(const std::string &dataFolder, int port, const std::vector<std::string> &extraEnv)
{
    /* Everything the child needs is built before the fork: after it only async-signal-safe
     * calls, since other threads of this process may hold the allocator's lock. */
    std::string portText = std::to_string(port);
    const char *argv[] = {TW_CORERUN, dataFolder.c_str(), portText.c_str(), nullptr};
    std::vector<const char *> envp; /* ours first: getenv takes the first of a name */
    for (const std::string &e : extraEnv)
        envp.push_back(e.c_str());
    for (char **e = environ; *e != nullptr; e++)
        envp.push_back(*e);
    envp.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        return;
    pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        closefrom(3); /* the child starts with only its own descriptors */
        execve(TW_CORERUN, (char *const *)argv, (char *const *)envp.data());
        _exit(127);
    }
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[256];
    alarm(10); /* never wait forever for a child */
    if (out_ != nullptr && fgets(line, sizeof line, out_))
        firstLine = line;
    alarm(0);
}

CoreProcess::~CoreProcess()
{
    kill();
    if (out_)
        fclose(out_);
}

int CoreProcess::port() const
{
    int p = 0;
    sscanf(firstLine.c_str(), "listening on 127.0.0.1:%d", &p);
    return p;
}

int CoreProcess::wait()
{
    int status = 0;
    alarm(10);
    waitpid(pid, &status, 0);
    alarm(0);
    pid = -1;
    return status;
}

void CoreProcess::kill()
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

int onDisk(const std::string &file, const std::string &sql, int busyMs)
{
    sqlite3 *db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, busyMs);
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

ReadLock::ReadLock(const std::string &file)
{
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    held_ = sqlite3_exec(db_, "BEGIN; SELECT count(*) FROM log;", nullptr, nullptr, nullptr) == SQLITE_OK;
}

ReadLock::~ReadLock()
{
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
}

Client::Client(int port, int timeoutMs)
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, (struct sockaddr *)&a, sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Client::~Client() { close(); }

void Client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool Client::send(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

std::string Client::readReply()
{
    for (;;) {
        size_t end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending_.substr(0, end);
            size_t want = 0;
            size_t at = head.find("Content-Length: ");
            if (at != std::string::npos)
                want = strtoul(head.c_str() + at + 16, nullptr, 10);
            if (pending_.size() >= end + 4 + want) {
                std::string one = pending_.substr(0, end + 4 + want);
                pending_.erase(0, end + 4 + want);
                return one;
            }
        }
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return "";
        pending_.append(buf, (size_t)n);
    }
}

std::string Client::readAll()
{
    std::string all = pending_;
    pending_.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        all.append(buf, (size_t)n);
    }
    return all;
}

bool Client::closedByPeer()
{
    char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0;
}

std::string Reply::header(const std::string &name) const
{
    std::string key = "\r\n" + name + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos)
        return "";
    size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

Reply parseReply(const std::string &raw)
{
    Reply r;
    size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        return r;
    r.head = raw.substr(0, end + 2);
    r.status = raw.substr(9, raw.find("\r\n") - 9);
    r.body = raw.substr(end + 4);
    r.contentType = r.header("Content-Type");
    r.valid = true;
    return r;
}

std::string getRequest(const std::string &path, const std::string &extraHeaders)
{
    return "GET " + path + " HTTP/1.1\r\n" + extraHeaders + "\r\n";
}

std::string postRequest(const std::string &path, const std::string &body, const std::string &extraHeaders)
{
    return "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
           "\r\n" + body;
}

static Reply requestOnce(int port, const std::string &request)
{
    Client c(port);
    if (!c.ok() || !c.send(request))
        return Reply();
    return parseReply(c.readReply());
}

Reply httpGet(int port, const std::string &path, const std::string &extraHeaders)
{
    return requestOnce(port, getRequest(path, extraHeaders));
}

Reply httpPost(int port, const std::string &path, const std::string &body, const std::string &extraHeaders)
{
    return requestOnce(port, postRequest(path, body, extraHeaders));
}
