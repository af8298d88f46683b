/* testutil.cpp - shared test helpers (see testutil.h). */
#include "testutil.h"

#include "core/appstate.h"
#include "core/httpd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// mkdtemp overwrites the X's in place, so the template must be a writable array. If it fails,
// path_ stays empty and the destructor removes nothing.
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
    // FTW_DEPTH visits a folder's contents before the folder, which remove() needs because it
    // refuses a folder that is not empty. FTW_PHYS keeps the walk from following symbolic links
    // out of the tree.
    if (!path_.empty())
        nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// An ASSERT here ends only this helper: the test is marked failed, but the caller carries on. The
// message is copied and the database closed before the second ASSERT, so a bad statement leaks
// neither.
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

// A file that cannot be opened reads as "", the same as an empty one; use fileExists to tell them
// apart.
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

// Starts the server inside the test process, so tests can read twApp directly. The port is set to
// 0 beforehand and read back from twApp once start_server returns.
int startCore(const std::string &dataFolder, const std::string &device)
{
    appFillRecord("en", device.c_str(), dataFolder.c_str(), "tidewisp");
    twApp.port = 0;
    start_server(0);
    return twApp.port;
}

void InProcessCore::SetUp()
{
    port = startCore(dir.path());
    sqlite3_exec(twApp.tripDb, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
}

/* Calls each(path of the entry) for every open descriptor of pid; false when the folder
 * cannot be read. */
template <typename Each>
static bool forEachOpenFile(pid_t pid, Each each)
{
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(folder.c_str());
    if (d == nullptr)
        return false;
    // Entries are named by descriptor number; the test on '.' skips "." and "..". When pid is the
    // calling process, the descriptor opendir holds is listed too.
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            each(folder + "/" + e->d_name, atoi(e->d_name));
    closedir(d);
    return true;
}

// Returns -1 when the folder cannot be read, and then leaves *highest untouched.
int openFiles(pid_t pid, int *highest)
{
    int n = 0, top = -1;
    if (!forEachOpenFile(pid, [&](const std::string &, int fd) {
            n++;
            top = fd > top ? fd : top;
        }))
        return -1;
    if (highest)
        *highest = top;
    return n;
}

// Matches by device and inode, not by path, so a descriptor on a deleted file whose name was
// reused does not count. A file that does not exist gives -1, not 0.
int openFilesOn(pid_t pid, const std::string &file)
{
    struct stat want;
    if (stat(file.c_str(), &want) != 0)
        return -1;
    int n = 0;
    if (!forEachOpenFile(pid, [&](const std::string &entry, int) {
            struct stat st; /* stat() of the entry follows it to the open file itself */
            if (stat(entry.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
                n++;
        }))
        return -1;
    return n;
}

// Returns the first column of the first row as an integer, or -1 if opening, preparing or stepping
// fails, so a query should not have -1 as a real answer. Without SQLITE_OPEN_CREATE a missing file
// is not created.
int onDisk(const std::string &file, const std::string &sql, int busyMs)
{
    sqlite3 *db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, busyMs);
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        // The statement must be finalized first, since sqlite3_close refuses a connection that
        // still has one.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

ReadLock::ReadLock(const std::string &file)
{
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    // A plain BEGIN takes no lock; the SELECT does, and the open transaction then keeps it until
    // the destructor's COMMIT. The file needs a table named log, otherwise held_ is false.
    held_ = sqlite3_exec(db_, "BEGIN; SELECT count(*) FROM log;", nullptr, nullptr, nullptr) == SQLITE_OK;
}

ReadLock::~ReadLock()
{
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
}

/* The sqlite3 shell's path from PATH, or "" when it is not installed. */
static std::string sqliteShell()
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/sqlite3";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}

SqliteShell::SqliteShell(const std::string &file)
{
    std::string shell = sqliteShell();
    EXPECT_FALSE(shell.empty()) << "the sqlite3 shell is not installed (tools/deps.sh installs it)";
    int in[2], out[2];
    if (shell.empty() || pipe(in) != 0)
        return;
    if (pipe(out) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    /* -bail: a statement that fails (a lock not had within .timeout) ends the shell before it
     * answers the SELECT that follows. */
    const char *args[] = {shell.c_str(), "-batch", "-bail", file.c_str(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        closefrom(3);
        execv(args[0], (char *const *)args);
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ > 0 && !say(".timeout 5000\nSELECT 'ready';\n", "ready"))
        ADD_FAILURE() << "the sqlite3 shell does not answer";
}

bool SqliteShell::say(const std::string &script, const std::string &want)
{
    if (in_ < 0 || write(in_, script.data(), script.size()) != (ssize_t)script.size())
        return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        size_t nl = heard_.find('\n');
        if (nl != std::string::npos) {
            std::string line = heard_.substr(0, nl);
            heard_.erase(0, nl + 1);
            if (line.compare(0, want.size(), want) == 0)
                return true;
            continue;
        }
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                       .count();
        struct pollfd p = {out_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1)
            return false;
        char chunk[256];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0)
            return false; /* the shell ended: -bail after a failed statement */
        heard_.append(chunk, (size_t)n);
    }
}

bool SqliteShell::lock(Kind kind)
{
    return say(kind == READER ? "BEGIN;\nSELECT 'held', count(*) FROM log;\n" : "BEGIN EXCLUSIVE;\nSELECT 'held';\n",
               "held");
}

bool SqliteShell::unlock() { return say("COMMIT;\nSELECT 'free';\n", "free"); }

const OtherLock kOtherLocks[2] = {
    {"a reader, as a backup tool", SqliteShell::READER},
    {"BEGIN EXCLUSIVE", SqliteShell::EXCLUSIVE},
};

SqliteShell::~SqliteShell()
{
    if (in_ >= 0)
        ::close(in_); /* end of input: the shell rolls back what it holds and ends */
    if (pid_ > 0) {
        /* at most 10 s for the shell to end, then it is killed */
        int reaped = 0;
        for (int i = 0; i < 1000 && (reaped = waitpid(pid_, nullptr, WNOHANG)) == 0; i++)
            usleep(10000);
        if (reaped == 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (out_ >= 0)
        ::close(out_);
}

Client::Client(int port, int timeoutMs)
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The
    // limits keep a silent server from hanging a test.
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
        // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
        // connection closed by the peer into an error return instead of a SIGPIPE that would end
        // the test program.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Returns exactly one reply and keeps any bytes after it in pending_ for the next call, so
// pipelined replies come out one by one. A timeout, error or close before the reply is whole gives
// "".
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
            // With the blank line found at 100 and a Content-Length of 35, the reply is whole at
            // 100 + 4 + 35 = 139 bytes. Without that header the body counts as empty.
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

// True only for an orderly close. A timeout or reset makes recv return -1, and a waiting byte is
// consumed; both give false.
bool Client::closedByPeer()
{
    char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0;
}

std::string Reply::header(const std::string &name) const
{
    // The leading line break makes the name match only at the start of a header line. The match is
    // case-sensitive.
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
    // Keeps the line break of the last header, which header() needs to find the end of that value.
    // head must be set before header() is called below.
    r.head = raw.substr(0, end + 2);
    r.status = raw.substr(9, raw.find("\r\n") - 9);
    r.body = raw.substr(end + 4);
    r.contentType = r.header("Content-Type");
    r.valid = true;
    return r;
}

// Each header in extraHeaders must end with its own "\r\n"; the last one added here is the blank
// line.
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

/* ---------------------------------------------------------------- corerun child */

CoreProcess::CoreProcess(const std::string &folder, int port, const std::string &key,
                         const std::vector<std::string> &extraEnv)
{
    /* Everything the child needs is built before fork: it only execs. */
    std::string portText = std::to_string(port);
    std::vector<const char *> args = {TW_CORERUN, folder.c_str(), portText.c_str()};
    if (!key.empty())
        args.push_back(key.c_str());
    args.push_back(nullptr);
    std::vector<const char *> env;
    for (char **e = environ; *e != nullptr; e++) {
        bool replaced = false;
        // Compares up to and including '=', so "TZ=UTC" replaces "TZ=..." but not "TZDIR=...".
        // Each extraEnv entry must contain '='.
        for (const std::string &x : extraEnv)
            replaced |= x.compare(0, x.find('=') + 1, *e, 0, x.find('=') + 1) == 0;
        if (!replaced)
            env.push_back(*e);
    }
    for (const std::string &e : extraEnv)
        env.push_back(e.c_str());
    env.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        closefrom(3); /* the child starts with only its own descriptors */
        execve(TW_CORERUN, (char *const *)args.data(), (char *const *)env.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    // With the parent's write end closed, fgets sees end of file if the child dies before printing
    // a line.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[256];
    alarm(10); /* never wait forever for a child */
    if (out_ != nullptr && fgets(line, sizeof line, out_))
        firstLine_ = line;
    alarm(0);
}

int CoreProcess::port() const
{
    int p = 0;
    sscanf(firstLine_.c_str(), "listening on 127.0.0.1:%d", &p);
    return p;
}

int CoreProcess::wait()
{
    int status = 0;
    alarm(10);
    waitpid(pid_, &status, 0);
    alarm(0);
    // The child is reaped, so the destructor's kill() must not signal that number again.
    pid_ = -1;
    return status;
}

void CoreProcess::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

CoreProcess::~CoreProcess()
{
    kill();
    if (out_)
        fclose(out_);
}

int loopbackListener(int backlog, int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port was left at 0, so bind picks a free one and getsockname reads it back.
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

SwallowingListener::SwallowingListener()
{
    fd_ = loopbackListener(0, &port_);
    if (fd_ < 0)
        return;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port_);
    /* Connect until one stays unanswered: then the queue is full (one with a backlog of 0). */
    for (int i = 0; i < 8 && !full_; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (s < 0)
            return;
        // Fillers stay open until the destructor, because closing them could let later connects
        // through.
        fillers_.push_back(s);
        if (connect(s, (struct sockaddr *)&a, sizeof a) == 0 || errno != EINPROGRESS)
            continue;
        struct pollfd p = {s, POLLOUT, 0};
        // No event within 300 ms means the connect went unanswered; an accepted or refused one
        // would make poll return 1 and the loop try again.
        full_ = poll(&p, 1, 300) == 0;
    }
}

SwallowingListener::~SwallowingListener()
{
    for (int s : fillers_)
        ::close(s);
    if (fd_ >= 0)
        ::close(fd_);
}

/* ---------------------------------------------------------------- damaged files */

void makeTripDb(const std::string &file, int logRows)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db)) << file;
    appMakeTripSchema(db);
    sqlite3_close(db);
    makeDb(file, "BEGIN;"
                      "INSERT INTO kvt VALUES('settings','{\"C\":{\"i_track\":true}}',12,'**');"
                      "INSERT INTO kvt VALUES('route','{\"legs\":3}',12,'**');"
                      "INSERT INTO kvt VALUES('marker','[[1,2,\"Harbour\"]]',12,'**');"
                      "INSERT INTO kvt VALUES('alang','en',11,'**');"
                      "INSERT INTO kvt VALUES('7',zeroblob(0),13,'**');"
                      "WITH RECURSIVE b(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM b WHERE i<255)"
                      " INSERT INTO kvt SELECT '8',CAST(group_concat(char(i),'') AS BLOB),13,'**' FROM b;"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                      std::to_string(logRows) +
                      ") INSERT INTO log SELECT i, 1700000000+i*60, 10+i*0.0001, 54+i*0.0001,"
                      " CASE WHEN i%50=0 THEN 12 ELSE 1 END,"
                      " printf('{\"n\":%d,\"text\":\"%s\"}', i, substr(hex(randomblob(90)),1,180)) FROM n;"
                      "COMMIT;");
}

void cutToHalf(const std::string &file)
{
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st)) << file;
    ASSERT_EQ(0, truncate(file.c_str(), st.st_size / 2)) << file;
}

void overwriteMiddle(const std::string &file, int bytes, unsigned seed)
{
    std::string data = readFile(file);
    ASSERT_GE(data.size(), (size_t)bytes) << file;
    std::mt19937 random(seed);
    size_t at = (data.size() - (size_t)bytes) / 2;
    for (int i = 0; i < bytes; i++)
        data[at + (size_t)i] = (char)(random() & 0xff);
    writeFile(file, data);
}

std::vector<std::string> readableRows(const std::string &file, const std::string &table)
{
    std::vector<std::string> rows;
    sqlite3 *db = nullptr;
    sqlite3_stmt *names = nullptr, *st = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, ("SELECT name FROM pragma_table_info('" + table + "')").c_str(), -1, &names,
                           nullptr) == SQLITE_OK) {
        std::string columns;
        while (sqlite3_step(names) == SQLITE_ROW)
            columns += std::string(columns.empty() ? "" : "||','||") + "quote(" +
                       (const char *)sqlite3_column_text(names, 0) + ")";
        if (!columns.empty() &&
            sqlite3_prepare_v2(db, ("SELECT " + columns + " FROM " + table).c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                rows.emplace_back((const char *)sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(names);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}
