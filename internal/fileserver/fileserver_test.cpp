/*
 * Runs the file handler against a real directory tree under the system's temporary directory and
 * compares recorded status codes, headers and bodies with fixed expectations. The fixture builds
 * the tree before a test and deletes it afterwards, so a test may add files or change permissions
 * freely. Requests are made in memory and passed straight to a handler, and a recorder collects
 * what the handler writes. The later tests put the same tree behind a prefix-stripping wrapper and
 * a router, to check that paths and redirects still fit together there.
 */
#include "internal/fileserver/fileserver.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "internal/http/httptest.hpp"

namespace kit::fileserver {
namespace {

namespace fs = std::filesystem;
using http::httptest::NewRequest;
using http::httptest::ResponseRecorder;

// Only digits.txt gets this time. The two constants must name the same instant, and the
// conditional and range tests also spell out the neighbouring seconds 19 and 21, so a change here
// has to be carried through to them.
constexpr std::time_t fixedMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr const char* fixedDate = "Tue, 14 Nov 2023 22:13:20 GMT";

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// request can read it.
void writeFile(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// A served tree "static" with a secret file beside it that no request may reach.
class FileHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running at the same time out of each
    // other's trees.
    base_ = fs::temp_directory_path() /
            ("fileserver-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    root_ = base_ / "static";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "list" / "dir");
    // This lies in base_ but outside root_, so its text can only show up in a body if a path has
    // climbed out of the served tree.
    writeFile(base_ / "secret.txt", "TOP SECRET");
    writeFile(root_ / "hello.txt", "hello, world\n");
    writeFile(root_ / "digits.txt", "0123456789");
    writeFile(root_ / "style.CSS", "body{}");
    writeFile(root_ / "app.js", "let x;");
    // The explicit length is needed because the data holds NUL bytes, at which a string built from
    // the bare literal would stop. The odd extension leaves the content, which starts with the PNG
    // signature, to decide the type.
    writeFile(root_ / "image.zzq", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    writeFile(root_ / "sub" / "index.html", "<h1>sub</h1>");
    // These names need escaping in HTML, in a URL or in both, and they are created out of order so
    // that the listing has to sort them.
    for (auto name : {"b.txt", "a&b<c>.txt", "x?y#z", "c:d"}) writeFile(root_ / "list" / name, "");
    // Half a second past the full second: comparisons go by whole seconds.
    timespec times[2] = {{fixedMtime, 500000000}, {fixedMtime, 500000000}};
    // The second element is the modification time. This must come after the file is written, since
    // writing would set the time again. If it fails, the test body is skipped.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "digits.txt").c_str(), times, 0), 0);
    handler_ = FileHandler(root_.string());
  }
  void TearDown() override { fs::remove_all(base_); }

  // Calls the handler without a router, so target is a path directly below root_ and any method
  // check made by routes plays no part.
  ResponseRecorder get(std::string_view target, const http::Header& headers = {}) {
    auto req = NewRequest("GET", target);
    req.Headers = headers;
    ResponseRecorder rec;
    handler_(rec, req);
    return rec;
  }

  // base_ is what gets deleted at the end, root_ is the part being served.
  fs::path base_, root_;
  http::Handler handler_;
};

// Redirect targets are relative, so they hold wherever the tree is mounted. From "/sub" the target
// "sub/" resolves to "/sub/", and from "/hello.txt/" the target "../hello.txt" resolves to
// "/hello.txt". A query string is carried over.
TEST_F(FileHandlerTest, AnswersByPath) {
  struct testCase {
    const char* target;
    int status;
    const char* location;     // expected Location, "" for none
    const char* contentType;  // expected Content-Type, "" for none
    const char* body;         // expected body, null for not checked
  };
  const char* notFound = "404 page not found\n";
  const char* plain = "text/plain; charset=utf-8";
  // "/index.html" redirects even though the root has no such file here, so the name alone decides.
  // An encoded slash counts once decoded: "/sub/..%2f..%2fsecret.txt" becomes
  // "/sub/../../secret.txt", which cleans to "/secret.txt", a name that does not exist inside the
  // tree.
  const testCase cases[] = {
      {"/hello.txt", 200, "", plain, "hello, world\n"},
      {"/style.CSS", 200, "", "text/css; charset=utf-8", "body{}"},
      {"/app.js", 200, "", "text/javascript; charset=utf-8", "let x;"},
      {"/image.zzq", 200, "", "image/png", nullptr},
      {"/sub/", 200, "", "text/html; charset=utf-8", "<h1>sub</h1>"},
      // Pages are reached through their directory, directories with a slash, files without.
      {"/sub/index.html", 301, "./", "", ""},
      {"/index.html?a=1", 301, "./?a=1", "", ""},
      {"/sub", 301, "sub/", "", ""},
      {"/sub?a=1&b", 301, "sub/?a=1&b", "", ""},
      {"/list/dir", 301, "dir/", "", ""},
      {"/hello.txt/", 301, "../hello.txt", "", ""},
      {"/hello.txt/?q", 301, "../hello.txt?q", "", ""},
      {"/missing.txt", 404, "", plain, notFound},
      {"/hello.txt/more", 404, "", plain, notFound},
      // Cleaning keeps every path inside the tree.
      {"//hello.txt", 200, "", plain, "hello, world\n"},
      {"/sub/../hello.txt", 200, "", plain, "hello, world\n"},
      {"/../../hello.txt", 200, "", plain, "hello, world\n"},
      {"/../secret.txt", 404, "", plain, notFound},
      {"/../../../../secret.txt", 404, "", plain, notFound},
      {"/%2e%2e/secret.txt", 404, "", plain, notFound},
      {"/sub/..%2f..%2fsecret.txt", 404, "", plain, notFound},
      {"/..%5csecret.txt", 404, "", plain, notFound},
      {"/..\\..\\secret.txt", 404, "", plain, notFound},
      {"/hello.txt%00.html", 404, "", plain, notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto rec = get(c.target);
    EXPECT_EQ(rec.Code, c.status);
    // An absent field reads as "", so this also proves that answers other than redirects carry no
    // Location.
    EXPECT_EQ(rec.Sent.Get("Location"), c.location);
    EXPECT_EQ(rec.Sent.Get("Content-Type"), c.contentType);
    if (c.body) {
      EXPECT_EQ(rec.Body, c.body);
    }
    // Checked for every case, including the one whose body is not compared.
    EXPECT_EQ(rec.Body.find("SECRET"), std::string::npos);
    if (c.status == 404) {
      EXPECT_EQ(rec.Sent.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// Entries are in byte order of their names. In the first link the name is escaped for the URL,
// giving "a&b%3Cc%3E.txt", and then for HTML, which turns the "&" into "&amp;". Without "%3F" and
// "%23" the last link would be cut into a path, a query and a fragment.
TEST_F(FileHandlerTest, ListsDirectoryWithoutIndex) {
  auto rec = get("/list/");
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Sent.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.Body,
            "<pre>\n"
            "<a href=\"a&amp;b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"c%3Ad\">c:d</a>\n"
            "<a href=\"dir/\">dir/</a>\n"
            "<a href=\"x%3Fy%23z\">x?y#z</a>\n"
            "</pre>\n");
}

TEST_F(FileHandlerTest, RootServesIndexWhenPresentElseListing) {
  auto listing = get("/");
  EXPECT_EQ(listing.Code, 200);
  EXPECT_TRUE(listing.Body.starts_with("<pre>\n"));
  EXPECT_NE(listing.Body.find("<a href=\"sub/\">sub/</a>\n"), std::string::npos);
  EXPECT_EQ(listing.Sent.Get("Last-Modified"), "");

  // The handler already exists and has answered once, so the next request passes only if the index
  // page is looked for each time.
  writeFile(root_ / "index.html", "<h1>panel</h1>");
  auto index = get("/");
  EXPECT_EQ(index.Code, 200);
  EXPECT_EQ(index.Body, "<h1>panel</h1>");
  EXPECT_EQ(index.Sent.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.Sent.Get("Last-Modified"), "");
}

// The file's time is half a second past fixedDate. If fractions counted, the file would look newer
// than an If-Modified-Since of fixedDate and the answer would be 200 instead of 304.
TEST_F(FileHandlerTest, ConditionalRequests) {
  struct testCase {
    std::vector<std::pair<const char*, const char*>> fields;
    int status;
  };
  const char* earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  // The cases also fix the precedence: If-Match overrides If-Unmodified-Since, If-None-Match
  // overrides If-Modified-Since, and a failed If-Match gives 412 before If-None-Match is
  // considered. All three HTTP date forms are understood, and an unreadable date is ignored.
  const testCase cases[] = {
      {{}, 200},
      {{{"If-Modified-Since", fixedDate}}, 304},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:21 GMT"}}, 304},
      {{{"If-Modified-Since", earlier}}, 200},
      {{{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
      {{{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {{{"If-Modified-Since", "yesterday"}}, 200},
      {{{"If-Unmodified-Since", fixedDate}}, 200},
      {{{"If-Unmodified-Since", earlier}}, 412},
      // The file has no entity tag: only "*" matches it, and the dates then do not count.
      {{{"If-Match", "*"}}, 200},
      {{{"If-Match", " * "}}, 200},
      {{{"If-Match", "\"x\""}}, 412},
      {{{"If-Match", "\"x\", *"}}, 412},
      {{{"If-Match", "*"}, {"If-Unmodified-Since", earlier}}, 200},
      {{{"If-Match", "\"x\""}, {"If-Unmodified-Since", fixedDate}}, 412},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"x\""}}, 200},
      {{{"If-None-Match", "\"x\""}, {"If-Modified-Since", fixedDate}}, 200},
      {{{"If-None-Match", "*"}, {"If-Modified-Since", earlier}}, 304},
      {{{"If-None-Match", "*"}, {"If-Match", "\"x\""}}, 412},
  };
  for (const auto& c : cases) {
    http::Header h;
    std::string trace;
    for (auto [field, value] : c.fields) {
      h.Add(field, value);
      trace += std::string(field) + ": " + value + "; ";
    }
    SCOPED_TRACE(trace);
    auto rec = get("/digits.txt", h);
    EXPECT_EQ(rec.Code, c.status);
    // The date is expected on 304 and 412 answers as well as on 200.
    EXPECT_EQ(rec.Sent.Get("Last-Modified"), fixedDate);
    EXPECT_EQ(rec.Body, c.status == 200 ? "0123456789" : "");
  }

  // Only a method that reads answers "not modified"; any other fails the condition.
  auto req = NewRequest("POST", "/digits.txt");
  // The file exists, so "*" makes this condition fail. The handler itself accepts POST; refusing
  // the method is left to the routes, as the router test below shows.
  req.Headers.Set("If-None-Match", "*");
  ResponseRecorder rec;
  handler_(rec, req);
  EXPECT_EQ(rec.Code, 412);
}

TEST_F(FileHandlerTest, ByteRanges) {
  struct testCase {
    const char* range;
    const char* ifRange;  // "" for none
    int status;
    const char* contentRange;
    const char* body;
  };
  // The file has 10 bytes. "-3" starts at 10 - 3 = 7, "5-100" is cut at byte 9, and "-20" covers
  // everything but is still a 206. In "0-1,20-30" the second range lies past the end and is
  // dropped, leaving a plain single range. "0-6,0-6" asks for 14 bytes, more than the file holds,
  // so the whole file is sent.
  const testCase cases[] = {
      {"bytes=0-3", "", 206, "bytes 0-3/10", "0123"},
      {"bytes=7-", "", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", "", 206, "bytes 7-9/10", "789"},
      {"bytes=5-100", "", 206, "bytes 5-9/10", "56789"},
      {"bytes=-20", "", 206, "bytes 0-9/10", "0123456789"},
      {"bytes= 2-2 ,", "", 206, "bytes 2-2/10", "2"},
      {"bytes=0-1,20-30", "", 206, "bytes 0-1/10", "01"},
      {"bytes=10-", "", 416, "bytes */10", "416 Range Not Satisfiable\n"},
      {"bytes=-0", "", 416, "bytes */10", "416 Range Not Satisfiable\n"},
      // Malformed or oversized requests get the whole file.
      {"bytes=3-1", "", 200, "", "0123456789"},
      {"bytes=a-b", "", 200, "", "0123456789"},
      {"bytes=", "", 200, "", "0123456789"},
      {"items=0-1", "", 200, "", "0123456789"},
      {"bytes=99999999999999999999-", "", 200, "", "0123456789"},
      {"bytes=0-6,0-6", "", 200, "", "0123456789"},
      // A resumed download only continues the very same version.
      {"bytes=0-3", fixedDate, 206, "bytes 0-3/10", "0123"},
      {"bytes=0-3", "Tue, 14 Nov 2023 22:13:19 GMT", 200, "", "0123456789"},
      {"bytes=0-3", "\"etag\"", 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " / " + c.ifRange);
    http::Header h;
    h.Set("Range", c.range);
    // An empty string means the field is not sent at all, which differs from sending it empty.
    if (*c.ifRange) h.Set("If-Range", c.ifRange);
    auto rec = get("/digits.txt", h);
    EXPECT_EQ(rec.Code, c.status);
    EXPECT_EQ(rec.Sent.Get("Content-Range"), c.contentRange);
    EXPECT_EQ(rec.Body, c.body);
    if (c.status != 416) {
      // The length must describe the part sent, so 4 for "bytes=0-3" and not the file's 10.
      EXPECT_EQ(rec.Sent.Get("Content-Length"), std::to_string(rec.Body.size()));
      EXPECT_EQ(rec.Sent.Get("Accept-Ranges"), "bytes");
    }
  }
}

TEST_F(FileHandlerTest, MultipleRangesAsMultipart) {
  http::Header h;
  h.Set("Range", "bytes=0-1,-2");
  auto rec = get("/digits.txt", h);
  ASSERT_EQ(rec.Code, 206);
  std::string type = rec.Sent.Get("Content-Type");
  std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is taken from the header because the test cannot know it beforehand; the body
  // must then use the same one.
  std::string b = type.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  // Each part repeats its own range and the file's type. The line break before a delimiter belongs
  // to the delimiter, which is why the first one has none, and the closing one ends in "--".
  EXPECT_EQ(rec.Body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\n" +
                          "Content-Type: text/plain; charset=utf-8\r\n\r\n01" +
                          "\r\n--" + b + "\r\nContent-Range: bytes 8-9/10\r\n" +
                          "Content-Type: text/plain; charset=utf-8\r\n\r\n89" +
                          "\r\n--" + b + "--\r\n");
  // The length covers delimiters and part headers too, not just the four bytes of content.
  EXPECT_EQ(rec.Sent.Get("Content-Length"), std::to_string(rec.Body.size()));
}

TEST_F(FileHandlerTest, UnreadableFileIsForbidden) {
  fs::permissions(root_ / "hello.txt", fs::perms::none);
  // Returns a bool rather than using expectations, because a failure recorded in the child process
  // would not reach the parent; the child reports through its exit code.
  auto forbidden = [&] {
    auto rec = get("/hello.txt");
    return rec.Code == 403 && rec.Body == "403 Forbidden\n";
  };
  // In the child below the group is changed before the user, since after setuid the process may no
  // longer change its group. Exit code 2 means that giving up root failed, 1 that the answer was
  // wrong.
  if (::geteuid() != 0) {
    EXPECT_TRUE(forbidden());
    return;
  }
  // Root reads every file, so the request is made by a child that has given root up.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        std::_Exit(forbidden() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FileHandlerTest, DirectoryIsResolvedAtRequestTime) {
  // Creating the handler for a missing directory must succeed; only the requests fail.
  auto missing = FileHandler((base_ / "no-such-dir").string());
  for (auto target : {"/", "/hello.txt"}) {
    auto req = NewRequest("GET", target);
    ResponseRecorder rec;
    missing(rec, req);
    EXPECT_EQ(rec.Code, 404) << target;
    EXPECT_EQ(rec.Body, "404 page not found\n");
  }

  // A relative directory follows the working directory of each request.
  auto old = fs::current_path();
  // From base_ the name leads to the served tree. From root_ it would mean "static/static", which
  // does not exist, hence the 404.
  auto relative = FileHandler("static");
  auto fetch = [&] {
    auto req = NewRequest("GET", "/hello.txt");
    ResponseRecorder rec;
    relative(rec, req);
    return rec.Code;
  };
  fs::current_path(base_);
  EXPECT_EQ(fetch(), 200);
  fs::current_path(root_);
  EXPECT_EQ(fetch(), 404);
  // The working directory belongs to the whole process, so it is put back for later tests and
  // before TearDown deletes the tree.
  fs::current_path(old);
}

TEST(StripPrefix, RemovesPrefixFromBothPaths) {
  struct testCase {
    const char* target;
    int status;
    const char* path;     // what the inner handler sees
    const char* rawPath;
  };
  // The raw path is filled only when it differs from the default encoding, as with "%2F". It must
  // then lose the prefix too, or the two paths would disagree. The match is case-sensitive.
  const testCase cases[] = {
      {"/ui/app.js", 200, "/app.js", ""},
      {"/ui/", 200, "/", ""},
      {"/ui", 200, "", ""},
      {"/ui/a%2Fb", 200, "/a/b", "/a%2Fb"},
      {"/other/app.js", 404, nullptr, nullptr},
      {"/UI/app.js", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string seenPath, seenRaw;
    bool called = false;
    auto h = StripPrefix("/ui", [&](http::ResponseWriter&, http::Request& r) {
      called = true;
      seenPath = r.Path;
      seenRaw = r.RawPath;
    });
    auto req = NewRequest("GET", c.target);
    ResponseRecorder rec;
    h(rec, req);
    // The inner handler writes nothing, so the 200 is the recorder's default.
    EXPECT_EQ(rec.Code, c.status);
    // A null path marks the cases in which the request must not reach the inner handler.
    EXPECT_EQ(called, c.path != nullptr);
    if (c.path) {
      EXPECT_EQ(seenPath, c.path);
      EXPECT_EQ(seenRaw, c.rawPath);
    } else {
      EXPECT_EQ(rec.Body, "404 page not found\n");
    }
  }
}

TEST_F(FileHandlerTest, FileServerRoutesUnderItsPath) {
  router::Router r;
  FileServer(r, "/ui", root_.string());
  // Goes through the router, so the route patterns and methods are tested together with the
  // handler.
  auto route = [&](std::string_view method, std::string_view target) {
    auto req = NewRequest(method, target);
    ResponseRecorder rec;
    r.ServeHTTP(rec, req);
    return rec;
  };

  for (auto target : {"/ui", "/ui?x=1"}) {
    SCOPED_TRACE(target);
    auto moved = route("GET", target);
    EXPECT_EQ(moved.Code, 301);
    // Unlike the redirects inside the tree, this one is absolute and drops the query.
    EXPECT_EQ(moved.Sent.Get("Location"), "/ui/");
    EXPECT_EQ(moved.Sent.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(moved.Body, "<a href=\"/ui/\">Moved Permanently</a>.\n\n");
  }
  EXPECT_EQ(route("GET", "/ui/hello.txt").Body, "hello, world\n");
  EXPECT_TRUE(route("GET", "/ui/").Body.starts_with("<pre>\n"));
  // Relative to "/ui/index.html" this resolves to "/ui/", although the file handler never sees the
  // prefix.
  EXPECT_EQ(route("GET", "/ui/index.html").Sent.Get("Location"), "./");
  EXPECT_EQ(route("GET", "/ui/../../secret.txt").Code, 404);
  // Sharing the first letters is not enough; the path must continue with a slash.
  EXPECT_EQ(route("GET", "/uix").Code, 404);
  // The path is known but registered for GET alone, so the answer is 405 and not 404.
  EXPECT_EQ(route("POST", "/ui").Code, 405);
  EXPECT_EQ(route("POST", "/ui/hello.txt").Code, 405);

  // A path already in directory form, and the root, get the files alone.
  for (auto [mount, target] : {std::pair{"/files/", "/files/hello.txt"}, {"/", "/hello.txt"}}) {
    SCOPED_TRACE(mount);
    router::Router other;
    FileServer(other, mount, root_.string());
    auto req = NewRequest("GET", target);
    ResponseRecorder rec;
    other.ServeHTTP(rec, req);
    EXPECT_EQ(rec.Body, "hello, world\n");
  }
}

TEST(FileServer, RefusesRouteSyntaxInPath) {
  for (auto path : {"/ui/{name}", "/ui/*", "/u}i"}) {
    SCOPED_TRACE(path);
    router::Router r;
    try {
      FileServer(r, path, "etc/static");
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining paths are
      // still tried.
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "router: FileServer does not permit URL parameters.");
    }
  }
}

}  // namespace
}  // namespace kit::fileserver
