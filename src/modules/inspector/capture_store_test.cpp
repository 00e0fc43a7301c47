/*
 * Runs CaptureStore against a real temporary folder and checks capping, eviction, where bodies are
 * kept, look-ups and concurrent pushes. Tests push records built from small integers and compare
 * the lists, the status counters and the names of the files on disk. Ids sort like their integers
 * and bodies are one letter repeated, so a test can work out which records or files must go, and a
 * body under the wrong key shows as a mismatch. Most stores come from the fixture, which opens
 * them and switches capture on.
 */
#include "modules/inspector/capture_store.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace wendrift::inspector {
namespace {

namespace fs = std::filesystem;
using models::CapturedRequest;
using models::CapturedResponse;
using models::PreparedBody;

// Owns a fresh folder and removes the whole tree when it goes, so no files pass from one test to
// another.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string, and the path is taken from
    // that string only after the call.
    std::string tmpl = (fs::temp_directory_path() / "wendrift-store-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error code a failing removal is ignored; an exception leaving the destructor would
    // end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Ids whose byte order follows n.
std::string id(int n) { return fmt::format("{:032x}", n); }

// The body size also sets the saved flag: request(1) claims no body, request(1, 3) a whole one of
// 3 bytes. Callers pass the size of the bytes they push along with it.
CapturedRequest request(int n, std::int64_t bodySize = 0) {
  CapturedRequest r;
  r.id = id(n);
  r.method = "GET";
  r.url = "http://localhost/" + std::to_string(n);
  r.headers = {{"content-type", "text/plain"}};
  r.bodySize = bodySize;
  r.isBodySaved = bodySize > 0;
  return r;
}

// Shares only the id with its request; nothing requires that request to have been pushed.
CapturedResponse response(int n, std::int64_t bodySize = 0) {
  CapturedResponse r;
  r.requestId = id(n);
  r.statusCode = 200;
  r.headers = {{"content-type", "text/plain"}};
  r.bodySize = bodySize;
  r.bodyBytes = bodySize;
  r.isBodySaved = bodySize > 0;
  return r;
}

// The letter cycles every 26 numbers: bodyOf(0, 3) is "aaa", bodyOf(27, 2) is "bb". Neighbouring
// numbers always differ, which lets a response use n + 1 to stand apart from its request's body.
std::string bodyOf(int n, size_t size) { return std::string(size, static_cast<char>('a' + n % 26)); }

// What the display calls return for a key with nothing stored; tests compare the whole value, not
// just the message.
PreparedBody notFound() { return {"error", "", "", true, "body not found"}; }

// Lists whatever is in the folder, subfolders too, so leftovers of any kind show. The iterator's
// order is unspecified, hence the sort.
std::vector<std::string> files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Store : public ::testing::Test {
 protected:
  // A store starts with capture off and would refuse every push, so it is switched on here.
  // Opening empties the folder, so a test that calls this in a loop begins each round without old
  // files.
  std::unique_ptr<CaptureStore> make(Config config) {
    auto store = std::make_unique<CaptureStore>(dir_.path() / "data" / "inspector", config, Logger(sink_, {}));
    store->open();
    store->setEnabled(true);
    return store;
  }
  fs::path bodyDir() const { return dir_.path() / "data" / "inspector"; }

  TempDir dir_;
  // Collects the log lines so that a test can check that a failure was reported.
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

// A refused push must return false and leave neither a record nor any counted bytes.
TEST_F(Store, NothingIsKeptWhileCaptureIsOff) {
  auto store = make(kDefaultConfig);
  store->setEnabled(false);
  EXPECT_FALSE(store->pushRequest(request(1, 3), "abc"));
  EXPECT_FALSE(store->pushResponse(response(1, 3), "abc"));
  EXPECT_TRUE(store->requests().empty());
  EXPECT_TRUE(store->responses().empty());
  auto s = store->status();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.entries, 0);
  EXPECT_EQ(s.memoryUsed, 0);

  // Neither opened nor switched on, so it shows the state straight from the constructor.
  CaptureStore fresh(bodyDir());
  EXPECT_FALSE(fresh.enabled());  // off at start
}

TEST_F(Store, ListsAreNewestFirstAndSwitchingOffKeepsThem) {
  auto store = make(kDefaultConfig);
  for (int i = 1; i <= 3; ++i) {
    store->pushRequest(request(i), "");
    store->pushResponse(response(i), "");
  }
  store->setEnabled(false);
  auto reqs = store->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].id, id(3));
  EXPECT_EQ(reqs[2].id, id(1));
  EXPECT_EQ(store->responses()[0].requestId, id(3));
  // An empty list must become an empty JSON array, not null.
  EXPECT_EQ(boost::json::value_from(std::vector<CapturedRequest>{}), boost::json::array());
}

TEST_F(Store, RecordCapsTrimTheOldestAndKeepIndexesRight) {
  struct Case {
    int maxEntries;
    // Pairs of cap and pushes: exactly full, one over, and many over. With {3, 10} the records 7,
    // 8 and 9 remain.
    int pushes;
  } cases[] = {{1, 3}, {3, 3}, {3, 4}, {3, 10}, {10, 11}};
  for (auto c : cases) {
    Config config;
    config.maxEntries = c.maxEntries;
    config.bodyMemoryThreshold = 4;  // bodies of 5 bytes go to disk
    auto store = make(config);
    for (int i = 0; i < c.pushes; ++i) {
      // Even numbers get 3 bytes and stay in memory, odd ones 5 and go to disk, so trimming meets
      // both kinds.
      size_t size = i % 2 ? 5 : 3;
      store->pushRequest(request(i, size), bodyOf(i, size));
      store->pushResponse(response(i, size), bodyOf(i + 1, size));
    }
    int kept = std::min(c.maxEntries, c.pushes);
    auto reqs = store->requests();
    ASSERT_EQ(static_cast<int>(reqs.size()), kept) << c.maxEntries << "/" << c.pushes;
    ASSERT_EQ(static_cast<int>(store->responses().size()), kept);
    // Lists are newest first, so the last element is the oldest record kept: 10 pushes with 3 kept
    // give id(7).
    EXPECT_EQ(reqs.back().id, id(c.pushes - kept));
    std::int64_t memory = 0;
    for (int i = 0; i < c.pushes; ++i) {
      size_t size = i % 2 ? 5 : 3;
      bool alive = i >= c.pushes - kept;
      // Every remaining id resolves to its own record and bodies; trimmed
      // ones have neither, in memory or on disk.
      PreparedBody wantReq = alive ? PreparedBody{"text", bodyOf(i, size), "", false, ""} : notFound();
      PreparedBody wantResp = alive ? PreparedBody{"text", bodyOf(i + 1, size), "", false, ""} : notFound();
      EXPECT_EQ(store->requestBody(id(i)), wantReq) << i;
      EXPECT_EQ(store->responseBody(id(i)), wantResp) << i;
      EXPECT_EQ(store->findRequest(id(i)).has_value(), alive);
      // A request and its response hold 3 bytes each. For {3, 10} only number 8 is both kept and
      // in memory, so the total is 6.
      if (alive && size == 3) memory += 6;
    }
    EXPECT_EQ(store->status().memoryUsed, memory);
    // As many responses as requests are stored, yet entries equals one list's length, not the sum.
    EXPECT_EQ(store->status().entries, kept);
    store->clear();
  }
}

// An id pushed again is found under its later record, also once the
// earlier one has left.
TEST_F(Store, AnIdPushedAgainIsFoundUnderItsLaterRecord) {
  Config config;
  config.maxEntries = 3;
  auto store = make(config);
  auto first = request(1);
  first.path = "/first";
  auto again = request(1);
  again.path = "/again";
  store->pushRequest(first, "");
  // Both records stay in the list under one id and take two of its three places.
  store->pushRequest(again, "");
  ASSERT_TRUE(store->findRequest(id(1)));
  EXPECT_EQ(store->findRequest(id(1))->path, "/again");
  store->pushRequest(request(2), "");
  store->pushRequest(request(3), "");  // the first record leaves
  // Dropping the first record must not take the id's index entry with it, since that entry now
  // belongs to the later record.
  auto found = store->findRequest(id(1));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "/again");
  store->pushRequest(request(4), "");  // and now the later one
  EXPECT_FALSE(store->findRequest(id(1)));
  EXPECT_TRUE(store->findRequest(id(4)));
}

// A full store writes each new body into the file of a record it drops:
// the file must then hold exactly the new bytes, shorter or longer, and a
// file no body took must not stay behind.
TEST_F(Store, AFullStoreReusesTheFilesOfDroppedBodiesWhole) {
  Config config;
  config.maxEntries = 2;
  config.bodyMemoryThreshold = 4;  // bodies over 4 bytes go to disk
  auto store = make(config);
  // With two records kept, 6 is written over a file of 10, then 12 over another of 10. The bodies
  // of 3 and 2 stay in memory, so the files dropped for them must vanish. Both 8s find no file to
  // reuse, and the last 5 goes over an 8.
  const size_t sizes[] = {10, 10, 6, 12, 3, 2, 8, 8, 5};
  const int pushes = static_cast<int>(std::size(sizes));
  for (int i = 0; i < pushes; ++i) {
    store->pushRequest(request(i, sizes[i]), bodyOf(i, sizes[i]));
    store->pushResponse(response(i, sizes[i]), bodyOf(i + 1, sizes[i]));
    std::vector<std::string> want;
    std::int64_t disk = 0;
    // Only pushes i - 1 and i are alive under a cap of 2; the max covers the first round, which
    // has no predecessor.
    for (int k = std::max(0, i - 1); k <= i; ++k) {
      EXPECT_EQ(store->requestBody(id(k)).content, bodyOf(k, sizes[k])) << i << "/" << k;
      EXPECT_EQ(store->responseBody(id(k)).content, bodyOf(k + 1, sizes[k])) << i << "/" << k;
      if (sizes[k] <= 4) continue;
      want.push_back(id(k) + ".body");
      want.push_back("resp_" + id(k) + ".body");
      // Request and response bodies have the same size and a file each.
      disk += 2 * static_cast<std::int64_t>(sizes[k]);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files(bodyDir()), want) << i;
    EXPECT_EQ(store->status().diskUsed, disk) << i;
  }
  struct stat st {};
  // The last body took over an existing file, and the mode must still be owner-only afterwards.
  ASSERT_EQ(stat((bodyDir() / (id(pushes - 1) + ".body")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The capture path hands bodies over in pieces, some of them its read
// blocks: a body file holds them in order, also over a longer spare file,
// and a body for memory is joined.
TEST_F(Store, ABodyInPiecesIsStoredWhole) {
  Config config;
  config.maxEntries = 1;
  config.bodyMemoryThreshold = 4;
  auto store = make(config);
  // Goes with the block to adopt, so it has to match the new[] used below; the test itself never
  // frees a block.
  auto freeBlock = [](char* b) { delete[] b; };
  // Builds a body from pieces; true hands the piece over as a heap block, false appends the bytes.
  auto pieces = [&](std::initializer_list<std::pair<std::string_view, bool>> parts) {
    models::CapturedBody body;
    for (auto [bytes, inBlock] : parts) {
      if (!inBlock) {
        body.append(bytes);
        continue;
      }
      // The block is 8 bytes longer than the piece, like a read block that is only partly filled.
      // Only the size given to adopt belongs to the body.
      char* block = new char[bytes.size() + 8];
      std::memcpy(block, bytes.data(), bytes.size());
      body.adopt(block, bytes.size(), freeBlock);
    }
    return body;
  };
  store->pushRequest(models::PackedRequest::pack(request(1, 10)),
                     pieces({{"ab", false}, {"cdefgh", true}, {"ij", false}}));
  EXPECT_EQ(store->requestBody(id(1)).content, "abcdefghij");
  // Written over the first body's file, which it then ends.
  store->pushRequest(models::PackedRequest::pack(request(2, 7)), pieces({{"1234", true}, {"567", true}}));
  // The reused file held 10 bytes and the new body has 7; unless the file is cut, "1234567hij"
  // would be read back.
  EXPECT_EQ(store->requestBody(id(2)).content, "1234567");
  EXPECT_EQ(files(bodyDir()), std::vector<std::string>{id(2) + ".body"});
  EXPECT_EQ(store->status().diskUsed, 7);

  // Four bytes equal the threshold, so the body stays in memory. The file of request 2 then has no
  // taker and must be removed.
  store->pushRequest(models::PackedRequest::pack(request(3, 4)), pieces({{"w", false}, {"xy", true}, {"z", false}}));
  EXPECT_EQ(store->requestBody(id(3)).content, "wxyz");
  EXPECT_EQ(store->status().memoryUsed, 4);
  EXPECT_TRUE(files(bodyDir()).empty());
}

TEST_F(Store, ResponsesAreCappedOnTheirOwn) {
  Config config;
  config.maxEntries = 2;
  auto store = make(config);
  store->pushRequest(request(1), "");
  // Three responses against a cap of 2 push out the first with its byte, leaving 2 bytes in
  // memory; the single request is unaffected.
  for (int i = 1; i <= 3; ++i) store->pushResponse(response(i, 1), "x");
  EXPECT_EQ(store->requests().size(), 1u);
  auto resps = store->responses();
  ASSERT_EQ(resps.size(), 2u);
  EXPECT_EQ(resps[1].requestId, id(2));  // a response without its request is kept too
  EXPECT_EQ(store->responseBody(id(1)), notFound());
  EXPECT_EQ(store->status().memoryUsed, 2);
}

TEST_F(Store, BodiesUpToTheThresholdStayInMemoryLargerOnesGoToFilesAt0600) {
  auto store = make(kDefaultConfig);
  // The threshold is inclusive: 131072 bytes stay in memory, one more goes to a file.
  store->pushRequest(request(1, 131072), std::string(131072, 'm'));
  store->pushRequest(request(2, 131073), std::string(131073, 'd'));
  EXPECT_EQ(store->status().memoryUsed, 131072);
  EXPECT_EQ(store->status().diskUsed, 131073);
  EXPECT_EQ(files(bodyDir()), std::vector<std::string>{id(2) + ".body"});
  struct stat st {};
  ASSERT_EQ(stat((bodyDir() / (id(2) + ".body")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(bodyDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(store->requestBody(id(2)).content, std::string(131073, 'd'));

  // Shares its id with the stored request, so the file name's prefix is what keeps the two bodies
  // apart.
  store->pushResponse(response(2, 131073), std::string(131073, 'r'));
  EXPECT_EQ(files(bodyDir()), (std::vector<std::string>{id(2) + ".body", "resp_" + id(2) + ".body"}));
}

TEST_F(Store, EmptyOrIncompleteBodiesAreNotStored) {
  auto store = make(kDefaultConfig);
  // Flagged as whole but without bytes: the record is kept and no body is.
  auto rq = request(1, 0);
  rq.isBodySaved = true;
  store->pushRequest(rq, "");
  // The flag decides here, not the bytes: "abc" is passed in but not stored, because the record
  // says it is not whole.
  auto partial = request(2, 3);
  partial.isBodySaved = false;
  store->pushRequest(partial, "abc");
  EXPECT_EQ(store->requests().size(), 2u);
  EXPECT_EQ(store->status().memoryUsed, 0);
  EXPECT_EQ(store->requestBody(id(2)), notFound());
}

TEST_F(Store, MemoryCapEvictsBodiesOfTheOldestExchangesButKeepsRecords) {
  Config config;
  config.bodyMemoryCap = 10;
  auto store = make(config);
  store->pushRequest(request(1, 3), "aaa");
  store->pushResponse(response(1, 2), "bb");
  store->pushRequest(request(2, 5), "ccccc");  // 3 + 2 + 5 = 10: exactly the cap, nothing goes
  EXPECT_EQ(store->status().memoryUsed, 10);
  store->pushRequest(request(3, 1), "d");  // request 1's two bodies make room
  // Dropping the request body's 3 bytes would already have made room, but the response's 2 go as
  // well: 10 - 5 + 1 = 6.
  EXPECT_EQ(store->status().memoryUsed, 6);
  EXPECT_EQ(store->requestBody(id(1)), notFound());
  EXPECT_EQ(store->responseBody(id(1)), notFound());
  EXPECT_TRUE(store->requests().back().isBodySaved);  // the record still says it was whole
  EXPECT_EQ(store->requestBody(id(2)).content, "ccccc");

  // A body larger than the cap is stored anyway once eviction runs out.
  store->pushRequest(request(4, 20), std::string(20, 'e'));
  // The remaining 6 bytes were evicted first, so the 20 stand alone above the cap of 10.
  EXPECT_EQ(store->status().memoryUsed, 20);
  EXPECT_EQ(store->requestBody(id(4)).content, std::string(20, 'e'));
}

TEST_F(Store, DiskCapRemovesFilesInNameOrderRequestsFirst) {
  Config config;
  config.bodyMemoryThreshold = 1;
  config.bodyDiskCap = 12;
  auto store = make(config);
  // The oldest file, yet it goes last: removal follows file names, and "resp_" sorts after the hex
  // digits that begin a request's file name.
  store->pushResponse(response(1, 4), "rrrr");
  store->pushRequest(request(9, 4), "9999");
  store->pushRequest(request(5, 4), "5555");  // 12: exactly the cap
  EXPECT_EQ(store->status().diskUsed, 12);
  store->pushRequest(request(7, 4), "7777");  // the lowest id goes first, the response file last
  EXPECT_EQ(files(bodyDir()), (std::vector<std::string>{id(7) + ".body", id(9) + ".body", "resp_" + id(1) + ".body"}));
  // Eight more bytes on top of 12 leave room for only 4, so the files of 7 and 9 both go and the
  // total is 12 again.
  store->pushRequest(request(8, 8), "88888888");
  EXPECT_EQ(files(bodyDir()), (std::vector<std::string>{id(8) + ".body", "resp_" + id(1) + ".body"}));
  EXPECT_EQ(store->requests().size(), 4u);  // records are not touched
}

TEST_F(Store, ABodyThatCannotBeWrittenIsNotRecordedAsSaved) {
  Config config;
  config.bodyMemoryThreshold = 1;
  auto store = make(config);
  // A directory in the way makes the write fail even for root, which permission bits would not.
  fs::create_directory(bodyDir() / (id(1) + ".body"));  // a directory where the file should go
  CapturedRequest stored;
  // The push still succeeds; only the saved flag is cleared, in the announced copy and in the kept
  // record alike.
  ASSERT_TRUE(store->pushRequest(request(1, 5), "hello", &stored));
  EXPECT_FALSE(stored.isBodySaved);
  EXPECT_FALSE(store->requests()[0].isBodySaved);
  EXPECT_TRUE(sink_->contains("writing body to disk")) << ::testing::PrintToString(sink_->lines());
}

TEST_F(Store, AnUnreadableBodyFileFailsWithTheReadError) {
  Config config;
  config.bodyMemoryThreshold = 1;
  auto store = make(config);
  store->pushRequest(request(1, 5), "hello");
  fs::remove(bodyDir() / (id(1) + ".body"));
  EXPECT_EQ(store->requestBody(id(1)), notFound());  // a missing file is no error
  // A directory, unlike a missing file, exists but cannot be read as one, so this must surface as
  // an error and not as "body not found".
  fs::create_directory(bodyDir() / (id(1) + ".body"));
  try {
    store->requestBody(id(1));
    // Reached only when nothing was thrown; without it the test would pass silently.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "read " + (bodyDir() / (id(1) + ".body")).string() + ": is a directory");
  }
}

TEST_F(Store, IdsThatAreNotRequestIdsNeverReachTheFileSystem) {
  Config config;
  config.bodyMemoryThreshold = 1;
  auto store = make(config);
  auto outside = dir_.path() / "secret.body";
  std::ofstream(outside) << "top secret";
  // One entry has the 32 characters of a real id but ends in a slash, so length alone cannot
  // decide. Each is tried as a request id, a response id and a raw body key.
  for (std::string bad : std::vector<std::string>{"../secret", "../secret.body", "/etc/passwd",
                                                  id(1).substr(0, 31) + "/", "", "resp:../x"}) {
    EXPECT_EQ(store->requestBody(bad), notFound()) << bad;
    EXPECT_EQ(store->responseBody(bad), notFound()) << bad;
    EXPECT_EQ(store->loadBody(bad), std::nullopt) << bad;
  }
  // A capturer's record with a bad id keeps its record but not its body.
  auto rq = request(1, 5);
  // From the body folder this climbs over "inspector" and "data" into the temporary folder, where
  // the check below looks for escaped.body.
  rq.id = "../../escaped";
  CapturedRequest stored;
  store->pushRequest(rq, "hello", &stored);
  EXPECT_FALSE(stored.isBodySaved);
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped.body"));
  EXPECT_EQ(files(bodyDir()), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(Store, OpeningEmptiesTheFolderWithoutFollowingLinks) {
  auto dir = bodyDir();
  fs::create_directories(dir);
  // Starts wide open so that the 0700 expected below must come from open() and not from how the
  // folder was made.
  fs::permissions(dir, fs::perms::all);
  std::ofstream(dir / (id(1) + ".body")) << "old";
  std::ofstream(dir / "notes.txt") << "keep";
  auto target = dir_.path() / "target.body";
  std::ofstream(target) << "outside";
  // The link itself must go while the file it points to stays.
  fs::create_symlink(target, dir / "link.body");
  fs::create_directory(dir / "sub.body");

  CaptureStore store(dir);
  store.open();
  // Opening clears everything, so notes.txt and the directory sub.body must be gone too.
  EXPECT_EQ(files(dir), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(target));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Status counts body files only; clear removes them the same way.
  store.setEnabled(true);
  EXPECT_EQ(store.status().diskUsed, 0);
  store.clear();
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(Store, OpeningFailsWhenTheFolderCannotBeCreated) {
  // A plain file stands where a parent folder is needed, so creating the path fails whatever the
  // user's rights.
  std::ofstream(dir_.path() / "file") << "x";
  CaptureStore store(dir_.path() / "file" / "inspector");
  EXPECT_THROW(store.open(), Error);
}

TEST_F(Store, ClearDropsEverything) {
  Config config;
  // Puts "ab" in memory and both "abc" bodies on disk, so clear has both counters and the folder
  // to reset. Capture itself stays on.
  config.bodyMemoryThreshold = 2;
  auto store = make(config);
  store->pushRequest(request(1, 2), "ab");
  store->pushRequest(request(2, 3), "abc");
  store->pushResponse(response(2, 3), "abc");
  store->clear();
  auto s = store->status();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.entries, 0);
  EXPECT_EQ(s.memoryUsed, 0);
  EXPECT_EQ(s.diskUsed, 0);
  EXPECT_TRUE(store->requests().empty());
  EXPECT_TRUE(store->responses().empty());
  EXPECT_EQ(files(bodyDir()), std::vector<std::string>{});
  EXPECT_EQ(store->requestBody(id(1)), notFound());
}

TEST_F(Store, BodiesAreShownWithTheirRecordsHeaders) {
  auto store = make(kDefaultConfig);
  auto rq = request(1, 7);
  rq.headers = {{"content-type", "application/json"}};
  store->pushRequest(rq, "{\"a\":1}");
  // Shown as indented JSON, with the bytes as captured beside it.
  EXPECT_EQ(store->requestBody(id(1)), (PreparedBody{"json", "{\n  \"a\": 1\n}", "{\"a\":1}", false, ""}));
  // Without a record the bytes are still shown, sniffed without headers.
  auto rs = response(2, 7);
  // The same bytes as above, but under text/plain, so the header's type decides over what the
  // bytes look like.
  store->pushResponse(rs, "{\"a\":1}");
  EXPECT_EQ(store->responseBody(id(2)).type, "text");  // its record says text/plain
}

TEST_F(Store, ExportFindsAWholeIdOrAUniquePrefix) {
  auto store = make(kDefaultConfig);
  auto a = request(0, 5);
  // Eight characters and 24 zeros make the 32 of a full id; a and b share only "aaaa".
  a.id = "aaaa1111" + std::string(24, '0');
  auto b = request(0, 0);
  b.id = "aaaa2222" + std::string(24, '0');
  auto exact = request(0, 0);
  exact.id = "aaaa1111";  // not a request id, but an exact match wins over prefixes
  store->pushRequest(a, "hello");
  auto rs = response(0, 2);
  rs.requestId = a.id;
  store->pushResponse(rs, "ok");
  store->pushRequest(b, "");

  // Eight characters single out a, since b goes on with 2222; the result must equal the export by
  // whole id, response included.
  auto byPrefix = store->exportExchange("aaaa1111", false);
  ASSERT_TRUE(byPrefix);
  EXPECT_EQ(byPrefix, store->exportExchange(a.id, false));
  EXPECT_EQ(byPrefix->request.body.text, "hello");
  ASSERT_TRUE(byPrefix->response);
  EXPECT_EQ(byPrefix->response->body.text, "ok");

  try {
    store->exportExchange("aaaa", false);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "ambiguous id \"aaaa\" matches 2 requests; use more characters");
  }
  // An empty prefix would begin every id, but it yields nothing instead of an ambiguity error.
  EXPECT_FALSE(store->exportExchange("", false));
  EXPECT_FALSE(store->exportExchange("bbbb", false));

  store->pushRequest(exact, "");
  // "aaaa1111" is now a whole id and also the beginning of a's; the whole match wins without an
  // ambiguity error.
  EXPECT_EQ(store->exportExchange("aaaa1111", false)->id, "aaaa1111");
}

TEST_F(Store, ConcurrentPushesKeepTheInvariants) {
  Config config;
  config.maxEntries = 50;
  config.bodyMemoryThreshold = 16;
  config.bodyMemoryCap = 400;
  config.bodyDiskCap = 2000;
  auto store = make(config);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread has its own range, such as 3000 to 3199 for the last, so no id is pushed
        // twice.
        int n = t * 1000 + i;
        // Sizes run from 1 to 30: up to 16 bytes stay in memory, the rest go to disk, and both
        // caps come under pressure.
        size_t size = 1 + n % 30;
        store->pushRequest(request(n, size), bodyOf(n, size));
        store->pushResponse(response(n, size), bodyOf(n, size));
        if (i % 50 == 0) store->requests();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto reqs = store->requests();
  ASSERT_EQ(reqs.size(), 50u);
  EXPECT_EQ(store->responses().size(), 50u);
  std::vector<std::string> keys;
  for (auto& r : reqs) {
    EXPECT_EQ(store->findRequest(r.id)->id, r.id);
    keys.push_back(r.id);
  }
  // loadBody finds response bodies under this prefixed key, request bodies under the bare id.
  for (auto& r : store->responses()) keys.push_back("resp:" + r.requestId);
  std::int64_t memory = 0;
  for (auto& key : keys) {
    auto body = store->loadBody(key);
    // Size tells where a body was kept. A body may be absent because a cap evicted it while its
    // record stayed.
    if (body && static_cast<std::int64_t>(body->size()) <= config.bodyMemoryThreshold) memory += body->size();
  }
  // Bodies leave with their trimmed records, so what the kept records reach
  // is all the memory holds.
  EXPECT_EQ(store->status().memoryUsed, memory);
  // No body here in memory exceeds 16 bytes, so the cap of 400 holds strictly, unlike for a single
  // body larger than the cap.
  EXPECT_LE(memory, config.bodyMemoryCap);
}

TEST(ConfigOverrides, PositiveValuesReplaceDefaults) {
  // Only the first and last values are positive, so the zeros and the -5 leave the defaults in
  // place.
  Config c = configWithOverrides(kDefaultConfig, configstore::InspectorConfig{10, 0, -5, 0, 1048576});
  EXPECT_EQ(c.maxEntries, 10);
  EXPECT_EQ(c.maxBodySize, 10485760);
  EXPECT_EQ(c.bodyMemoryThreshold, 131072);
  EXPECT_EQ(c.bodyMemoryCap, 52428800);
  EXPECT_EQ(c.bodyDiskCap, 1048576);
  // 2^32 does not fit the int field and would narrow to 0, so the default is kept instead.
  EXPECT_EQ(configWithOverrides(kDefaultConfig, {.maxEntries = 4294967296}).maxEntries, 250);
  EXPECT_EQ(configWithOverrides(kDefaultConfig, {}).maxEntries, 250);
}

}  // namespace
}  // namespace wendrift::inspector
