#include "service/xlsx/zip.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <random>

#include "test/support/support.h"

namespace service::xlsx {
namespace {

namespace fs = std::filesystem;

struct Content {
  std::string name, data;
  bool streamed;
};

// The entries as libzip reads them, with its consistency checks of local headers against
// the central directory.
std::vector<std::pair<std::string, std::string>> ReadWithLibzip(const fs::path& path) {
  std::vector<std::pair<std::string, std::string>> out;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(z, nullptr) << "libzip error " << error;
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    zip_file_t* f = zip_fopen_index(z, i, 0);
    EXPECT_NE(f, nullptr) << st.name;
    if (f == nullptr) continue;
    std::string data(st.size, '\0');
    EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    char extra;
    EXPECT_EQ(zip_fread(f, &extra, 1), 0) << st.name;  // and the CRC checked at the end
    EXPECT_EQ(zip_fclose(f), 0) << st.name;
    out.emplace_back(st.name, std::move(data));
  }
  zip_discard(z);
  return out;
}

// Names and CRC-checked sizes as python3's zipfile reads them.
std::string ReadWithPython(const fs::path& path) {
  const std::string python = test_support::FindProgram("python3");
  EXPECT_NE(python, "");
  test_support::Process p({.args = {python, "-c",
                                    "import sys, zipfile\n"
                                    "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                                    "  for i in z.infolist(): print(i.filename, len(z.read(i)))\n",
                                    path.string()}});
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Stderr();
  return p.Stdout();
}

// Parts and a streamed entry of a few megabytes, written in uneven pieces, read back whole by
// two readers: in the classic records, and with the threshold lowered below the stream's
// sizes and the later offsets (parts stay below it), so they take the Zip64 forms.
TEST(ZipWriter, EntriesReadBack) {
  std::mt19937 rng(3);
  std::string big;
  while (big.size() < 3'000'000) big += "<c r=\"A" + std::to_string(rng() % 100000) + "\"/>";
  const std::vector<Content> contents = {
      {"[Content_Types].xml", "<Types/>", false},
      {"empty", "", false},
      {"xl/worksheets/sheet1.xml", big, true},
      {"after", "a part after the stream", false},
  };
  const struct {
    std::uint64_t zip64_from;
    bool zip64;
  } cases[] = {{ZipWriter::kZip64From, false}, {100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zip64_from);
    test_support::TempDir dir;
    const auto path = dir.path() / "a.zip";
    auto z = ZipWriter::Create(path.string(), c.zip64_from);
    ASSERT_TRUE(z.ok()) << z.error().Message();
    for (const auto& e : contents) {
      if (!e.streamed) {
        ASSERT_FALSE((*z)->AddPart(e.name, e.data));
        continue;
      }
      ASSERT_FALSE((*z)->BeginEntry(e.name));
      for (std::size_t at = 0; at < e.data.size();) {
        const std::size_t n = std::min<std::size_t>(rng() % 200'000, e.data.size() - at);
        ASSERT_FALSE((*z)->Write(e.data.data() + at, n));
        at += n;
      }
      ASSERT_FALSE((*z)->EndEntry());
    }
    ASSERT_FALSE((*z)->Finish());

    auto entries = ReadWithLibzip(path);
    ASSERT_EQ(entries.size(), contents.size());
    std::string listing;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      EXPECT_EQ(entries[i].first, contents[i].name);
      EXPECT_TRUE(entries[i].second == contents[i].data) << contents[i].name;
      listing += contents[i].name + " " + std::to_string(contents[i].data.size()) + "\n";
    }
    EXPECT_EQ(ReadWithPython(path), listing);
    const std::string bytes = test_support::ReadFile(path);
    EXPECT_EQ(bytes.find("PK\x06\x06") != std::string::npos, c.zip64);  // Zip64 end record
  }
}

// An entry past 4 GiB at its real size (its compressed bytes stay small): libzip streams it
// back whole, checking the CRC and the local header against the central directory.
TEST(ZipWriter, EntryPastFourGiB) {
  std::string block;
  for (int i = 0; block.size() < (1u << 20); ++i) {
    block += "<c r=\"A" + std::to_string(i) + "\" t=\"inlineStr\"><is><t>W-" +
             std::to_string(i % 977) + "</t></is></c>";
  }
  const std::uint64_t total = (std::uint64_t{1} << 32) + 3 * block.size() + 12345;
  test_support::TempDir dir;
  const auto path = dir.path() / "big.zip";
  auto z = ZipWriter::Create(path.string());
  ASSERT_TRUE(z.ok());
  ASSERT_FALSE((*z)->BeginEntry("big"));
  for (std::uint64_t at = 0; at < total;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - at));
    ASSERT_FALSE((*z)->Write(block.data(), n));
    at += n;
  }
  ASSERT_FALSE((*z)->EndEntry());
  ASSERT_FALSE((*z)->AddPart("after", "the last part"));
  ASSERT_FALSE((*z)->Finish());

  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << "libzip error " << error;
  zip_stat_t st;
  ASSERT_EQ(zip_stat(archive, "big", 0, &st), 0);
  EXPECT_EQ(st.size, total);
  zip_file_t* f = zip_fopen(archive, "big", 0);
  ASSERT_NE(f, nullptr);
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0;
  zip_int64_t n;
  while ((n = zip_fread(f, buf.data(), buf.size())) > 0) got += static_cast<std::uint64_t>(n);
  EXPECT_EQ(n, 0) << zip_error_strerror(zip_file_get_error(f));  // a CRC mismatch fails here
  EXPECT_EQ(got, total);
  EXPECT_EQ(zip_fclose(f), 0);
  EXPECT_EQ(zip_name_locate(archive, "after", 0), 1);
  zip_discard(archive);
}

}  // namespace
}  // namespace service::xlsx
