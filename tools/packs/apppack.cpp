/* apppack.cpp - builds the application pack A000001.tilecask from web/app at build time.
 *
 *   apppack --web web/app --out A000001.tilecask
 *
 * One kvt row per file, keyed "/app/" + its path below the folder in lower case. The page and
 * the scripts at the top of the folder get one row per language ("en", "de", "fr"): in them
 * every {{name}} is replaced by the text of that name in <lang>/texts.txt ("name = text"
 * lines, '#' comments), and {{lang}} by the language code, so the copies differ only in their
 * texts; a name without a text fails the build. Every other file gets one row for all
 * languages ("**"). Plus the row "version": the build time in Unix seconds, the date of the
 * sources (APP_PACK_SOURCE_TIME) unless SOURCE_DATE_EPOCH names another. */
#include "packfile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

namespace fs = std::filesystem;

static const char *const APP_LANGS[] = {"en", "de", "fr"};
static const char *const APP_TEXTS_FILE = "texts.txt";
/* The pack's version: 2026-12-29 00:00 UTC, the day web/app last changed. Raise it with the
 * next change there; the pack then carries the new date from every clone. */
static const long long APP_PACK_SOURCE_TIME = 1798502400;

/* Content-type codes of the server's table by file kind; anything else is 0. */
static int contentType(const std::string &path)
{
    size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return (char)tolower(c); });
    static const std::map<std::string, int> kinds = {
        {".html", 1}, {".htm", 1}, {".css", 2}, {".js", 3}, {".txt", 4},
        {".png", 6},  {".gif", 8}, {".mp3", 14},
    };
    auto it = kinds.find(ext);
    return it == kinds.end() ? 0 : it->second;
}

static bool isTextType(int type)
{
    return type >= 1 && type <= 5;
}

static std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)tolower(c); });
    return s;
}

static std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r");
    size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

/* Reads "name = text" lines. Returns false with a message on stderr. */
static bool readTexts(const std::string &path, std::map<std::string, std::string> &texts)
{
    std::string all;
    if (!packReadFile(path, all)) {
        perror(path.c_str());
        return false;
    }
    size_t pos = 0;
    int lineNo = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string::npos)
            end = all.size();
        std::string line = trim(all.substr(pos, end - pos));
        pos = end + 1;
        lineNo++;
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || trim(line.substr(0, eq)).empty()) {
            fprintf(stderr, "%s:%d: expected name = text\n", path.c_str(), lineNo);
            return false;
        }
        texts[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return true;
}

/* Replaces every {{name}}; false (with a message) when a name has no text. */
static bool substitute(const std::string &in, const std::string &file, const char *lang,
                       const std::map<std::string, std::string> &texts, std::string &out)
{
    out.clear();
    size_t pos = 0;
    for (;;) {
        size_t open = in.find("{{", pos);
        if (open == std::string::npos)
            break;
        size_t close = in.find("}}", open + 2);
        if (close == std::string::npos)
            break;
        std::string name = in.substr(open + 2, close - open - 2);
        out.append(in, pos, open - pos);
        if (name == "lang") {
            out += lang;
        } else {
            auto it = texts.find(name);
            if (it == texts.end()) {
                fprintf(stderr, "%s: no text \"%s\" in %s/%s\n", file.c_str(), name.c_str(), lang, APP_TEXTS_FILE);
                return false;
            }
            out += it->second;
        }
        pos = close + 2;
    }
    out.append(in, pos, std::string::npos);
    return true;
}

int main(int argc, char **argv)
{
    std::string webDir, outPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--web")
            webDir = argv[i + 1];
        else if (a == "--out")
            outPath = argv[i + 1];
    }
    if (webDir.empty() || outPath.empty() || argc != 5) {
        fprintf(stderr, "usage: apppack --web DIR --out FILE\n");
        return 2;
    }

    std::vector<std::string> files; /* paths below webDir, '/'-separated, sorted */
    std::error_code ec;
    for (fs::recursive_directory_iterator it(webDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.empty() && name[0] == '.') {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            files.push_back(fs::relative(it->path(), webDir).generic_string());
    }
    if (ec) {
        fprintf(stderr, "%s: %s\n", webDir.c_str(), ec.message().c_str());
        return 1;
    }
    std::sort(files.begin(), files.end());

    std::map<std::string, std::map<std::string, std::string>> texts;
    for (const char *lang : APP_LANGS)
        if (!readTexts(webDir + "/" + lang + "/" + APP_TEXTS_FILE, texts[lang]))
            return 1;

    PackFile pack;
    if (packCreate(pack, outPath) < 0)
        return 1;
    std::set<std::string> keys;
    int rows = 0;
    for (const std::string &rel : files) {
        std::string full = webDir + "/" + rel;
        std::string bytes;
        if (!packReadFile(full, bytes)) {
            perror(full.c_str());
            packAbandon(pack);
            return 1;
        }
        std::string key = "/app/" + lower(rel);
        if (!keys.insert(key).second) {
            /* Keys are looked up in lower case: two files that differ in case only collide. */
            fprintf(stderr, "%s: same key as another file: %s\n", full.c_str(), key.c_str());
            packAbandon(pack);
            return 1;
        }
        int type = contentType(rel);
        bool perLanguage = rel.find('/') == std::string::npos && (type == 1 || type == 3);
        if (perLanguage) {
            for (const char *lang : APP_LANGS) {
                std::string own;
                if (!substitute(bytes, full, lang, texts[lang], own) ||
                    packPutKvt(pack, key, own, type, lang) < 0) {
                    packAbandon(pack);
                    return 1;
                }
                rows++;
            }
        } else {
            if (packPutKvt(pack, key, bytes.data(), bytes.size(), type, "**", !isTextType(type)) < 0) {
                packAbandon(pack);
                return 1;
            }
            rows++;
        }
    }
    long long buildTime = packBuildTime(APP_PACK_SOURCE_TIME);
    if (packPutKvt(pack, "version", std::to_string(buildTime), 0, "**") < 0) {
        packAbandon(pack);
        return 1;
    }
    if (packFinish(pack) < 0)
        return 1;
    printf("apppack: %s: %zu files, %d rows, version %lld\n", outPath.c_str(), files.size(), rows + 1, buildTime);
    return 0;
}
