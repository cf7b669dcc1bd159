/*
 * Checks the phonebook that maps caller numbers to names. Text is parsed line by line into entries
 * and problems: a bad line is skipped and told with its number and reason, and the rest is still
 * read. On top of that come the lookup for a call, the choice between the book's name and the
 * line's, the decoding of file bytes and the bounds on size. The last tests drive the file
 * wrapper, whose Refresh must be called before its book, error or missing state say anything about
 * the file on disk.
 */
#include "common/Phonebook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/IniFile.h"
#include "platform/TextCodec.h"
#include "support/TempDir.h"

namespace rv {
namespace {

// One line of a file after a header line: the number it lists with its name, or the reason it
// is skipped.
struct TLineCase {
  const char* Title;
  const char* Line;
  // Decides what the row expects: with nullptr the line must be refused.
  const char* Number;  // looked up after parsing; nullptr for a bad line
  const char* Name;    // the name found, or a part of the reason a bad line gives
};

// Number and lookup are reduced to the same digits, so hyphens, blanks and full-width forms may
// differ between file and caller. Names keep their inner blanks but may hold no control or
// bidirectional characters, as the last rows show beside the no-break space and dash that stay.
const TLineCase kLines[] = {
    {"plain", "0312345678,山田太郎", "0312345678", "山田太郎"},
    {"blanks around fields", "  0312345678 ,\t山田 太郎  ", "0312345678", "山田 太郎"},
    {"hyphens and blanks in the number", "03-1234 5678,Shop", "0312345678", "Shop"},
    {"the caller's number with hyphens matches too", "0312345678,Shop", "03-1234-5678", "Shop"},
    {"full-width digits, hyphens and space", "０３－１２３４　５６７８,店", "0312345678", "店"},
    {"long-vowel mark typed for a hyphen", "090ー1234ー5678,携帯", "09012345678", "携帯"},
    {"quoted name with a comma and quotes", "0312345678,\"Sato, \"\"Ken\"\"\"", "0312345678",
     "Sato, \"Ken\""},
    {"quoted number, blanks outside the quotes", " \"03-1234-5678\" , \"Ito\" ", "0312345678",
     "Ito"},
    {"spare empty columns", "0312345678,Ito,,", "0312345678", "Ito"},
    {"CR LF line end", "0312345678,Ito\r", "0312345678", "Ito"},
    {"a hash inside a name", "0312345678,Room #3", "0312345678", "Room #3"},
    {"no name", "0312345678", nullptr, "no name"},
    {"empty name", "0312345678,  ", nullptr, "no name"},
    {"no number", ",Ito", nullptr, "no number"},
    {"hyphens only", "--,Ito", nullptr, "no number"},
    {"letters in the number", "03-ABCD,Ito", nullptr, "other than digits"},
    {"plus sign", "+81312345678,Ito", nullptr, "other than digits"},
    {"too long a number", "012345678901234567890,Ito", nullptr, "longer than 20 digits"},
    {"third field", "0312345678,Sato,Ken", nullptr, "more than two fields"},
    {"unclosed quote", "0312345678,\"Sato", nullptr, "not closed"},
    {"text after a quote", "0312345678,\"Sato\" Ken", nullptr, "after the closing"},
    {"control character in a name", "0312345678,\"a\x1b]0;x\x07\"", nullptr, "control"},
    {"tab inside a quoted name", "0312345678,\"a\tb\"", nullptr, "control"},
    {"C1 next line in a name", "0312345678,Sato\xC2\x85Ken", nullptr, "control"},
    {"right-to-left override in a name",
     "0312345678,\xE2\x80\xAE"
     "otaS",
     nullptr, "control"},
    {"left-to-right isolate in a name",
     "0312345678,\xE2\x81\xA6"
     "Sato",
     nullptr, "control"},
    {"no-break space and a dash in a name stay", "0312345678,Sato\xC2\xA0\xE2\x80\x94Ken",
     "0312345678", "Sato\xC2\xA0\xE2\x80\x94Ken"},
};

TEST(Phonebook, LinesOfTheFile) {
  for (const auto& c : kLines) {
    SCOPED_TRACE(c.Title);
    TPhonebook book = TPhonebook::Parse(std::string("number,name\n") + c.Line + "\n");
    if (c.Number != nullptr) {
      // Must stop the test when it fails, though the message argument is evaluated just in that
      // case and then has a problem to show.
      ASSERT_EQ(book.ProblemCount(), 0u) << book.Problems()[0].Reason;
      const std::string* name = book.Find(c.Number);
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(*name, c.Name);
      EXPECT_EQ(book.Size(), 1u);
    } else {
      EXPECT_EQ(book.Size(), 0u);
      // Asserted before Problems()[0] is read, which would be out of range on an empty list.
      ASSERT_EQ(book.ProblemCount(), 1u);
      EXPECT_EQ(book.Problems()[0].Line, 2u);
      EXPECT_NE(book.Problems()[0].Reason.find(c.Name), std::string::npos)
          << book.Problems()[0].Reason;
    }
  }
}

TEST(Phonebook, BadLinesAreSkippedWithTheirLineNumbersAndTheRestIsRead) {
  const char* text =
      "\xEF\xBB\xBF"  // a BOM, as spreadsheet programs write it
      "# the office\n"
      "番号,名前\n"
      "\n"
      "0312345678,Office\n"
      "   # an indented comment\n"
      "0312345678,Office again\n"
      "03-ABCD,Typo\n"
      "0120-111-222,Support";  // no line end at the end of the file
  TPhonebook book = TPhonebook::FromBytes(text);
  EXPECT_EQ(book.Size(), 2u);
  ASSERT_NE(book.Find("0312345678"), nullptr);
  EXPECT_EQ(*book.Find("0312345678"), "Office");  // the first line of a number counts
  ASSERT_NE(book.Find("0120111222"), nullptr);
  EXPECT_EQ(*book.Find("0120111222"), "Support");
  EXPECT_EQ(book.Find("0399999999"), nullptr);
  EXPECT_EQ(book.Find("番号"), nullptr);  // the header is no entry
  // A repeated number is a problem too, whose reason points back to the line that won.
  ASSERT_EQ(book.ProblemCount(), 2u);
  EXPECT_EQ(book.Problems()[0].Line, 6u);
  EXPECT_NE(book.Problems()[0].Reason.find("line 4"), std::string::npos);
  EXPECT_EQ(book.Problems()[1].Line, 7u);
}

// The first line here holds digits in its number field, so it is an entry although no header
// precedes it.
TEST(Phonebook, NamesOnlyCallsThatCarryANumber) {
  TPhonebook book = TPhonebook::Parse("03-1234-5678,Ito\n");
  auto call = MakeNumberDisplayData(0, 2026, 12, 18, 5, 9, 7, ntValidNumber, "0312345678");
  EXPECT_EQ(book.CallerName(*call), "Ito");
  EXPECT_EQ(
      book.CallerName(*MakeNumberDisplayData(0, 2026, 1, 1, 0, 0, 0, ntValidNumber, "0399999999")),
      "");
  // A withheld number carries a letter in place of digits and finds no name.
  EXPECT_EQ(book.CallerName(*MakeNumberDisplayData(0, 2026, 1, 1, 0, 0, 0, ntUnnotify, "P")), "");
  // An empty book answers with an empty name as well.
  EXPECT_EQ(TPhonebook().CallerName(*call), "");
}

// The book is asked first, then the name that came with the call. That second name is also shown
// for a withheld number, which no book can list, and when there is no book at all.
TEST(Phonebook, ShownNameIsTheBooksThenTheLines) {
  const TPhonebook book = TPhonebook::Parse("0312345678,Ito\n");
  // The other two value sets are copies of this one with the number, or number and type, changed.
  TNumberDisplayValues listed{0, 2026, 1, 1, 4, 9, 0, ntValidNumber, "0312345678"};
  TNumberDisplayValues unlisted = listed;
  unlisted.Number = "0399999999";
  TNumberDisplayValues withheld = listed;
  withheld.NumType = ntUnnotify;
  withheld.Number = "P";
  struct {
    const char* Name;
    const TPhonebook* Book;
    TNumberDisplayValues Values;
    const char* LineName;
    const char* Shown;
  } rows[] = {
      {"listed, line name too: the book wins", &book, listed, "ITO K", "Ito"},
      {"not listed: the line's", &book, unlisted, "SUZUKI", "SUZUKI"},
      {"withheld with a line name", &book, withheld, "Anonymous", "Anonymous"},
      {"no book: the line's", nullptr, listed, "ITO K", "ITO K"},
      {"neither", &book, unlisted, "", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ShownCallerName(row.Book, *MakeNumberDisplayData(row.Values, row.LineName)),
              row.Shown)
        << row.Name;
  }
}

TEST(Phonebook, OnlyTheFirstEntryLineCanBeAHeader) {
  // Without a header the first line is an entry; a later line without digits is a bad one.
  TPhonebook book = TPhonebook::Parse("0312345678,Ito\nnumber,name\n");
  EXPECT_EQ(book.Size(), 1u);
  ASSERT_EQ(book.ProblemCount(), 1u);
  EXPECT_EQ(book.Problems()[0].Line, 2u);
}

TEST(Phonebook, ACp932FileIsDecoded) {
  const std::string utf8 =
      "電話番号,名前\r\n03-1234-5678,山田太郎\r\n0312349999,\"鈴木, 花子\"\r\n";
  const std::string cp932 = Utf8ToCp932(utf8);
  // Shows that the conversion changed the bytes; otherwise the test would pass on UTF-8 without
  // any decoding.
  ASSERT_NE(cp932, utf8);
  TPhonebook book = TPhonebook::FromBytes(cp932);
  EXPECT_EQ(book.ProblemCount(), 0u);
  ASSERT_NE(book.Find("0312345678"), nullptr);
  EXPECT_EQ(*book.Find("0312345678"), "山田太郎");
  ASSERT_NE(book.Find("0312349999"), nullptr);
  EXPECT_EQ(*book.Find("0312349999"), "鈴木, 花子");
}

TEST(Phonebook, BoundsTheNumbersKeptAndTheProblemsTold) {
  std::string text;
  // The <= makes one line more than the bound. Numbers start at 1000000 so that each is distinct
  // and made of digits alone.
  for (size_t i = 0; i <= TPhonebook::kMaxEntries; ++i)
    text += std::to_string(1000000 + i) + ",n\n";
  // These would add 30 problems if reading went on past the bound.
  for (int i = 0; i < 30; ++i)
    text += "x,bad\n";
  TPhonebook book = TPhonebook::Parse(text);
  EXPECT_EQ(book.Size(), TPhonebook::kMaxEntries);
  // The line past the bound is told, and reading stops there.
  ASSERT_EQ(book.ProblemCount(), 1u);
  // There is no header and no blank line, so entry n stands on line n and the first one refused is
  // kMaxEntries + 1.
  EXPECT_EQ(book.Problems()[0].Line, TPhonebook::kMaxEntries + 1);

  std::string bad;
  for (int i = 0; i < 30; ++i)
    bad += "x,bad\n";
  // The good first line keeps "x,bad" from being taken as a header, so exactly 30 lines are bad.
  TPhonebook worse = TPhonebook::Parse("0312345678,Ito\n" + bad);
  // The count goes on past the bound on stored problems, so a reader can tell how many were left
  // out.
  EXPECT_EQ(worse.ProblemCount(), 30u);
  EXPECT_EQ(worse.Problems().size(), TPhonebook::kMaxProblems);
  EXPECT_EQ(worse.Size(), 1u);
}

// Refresh returns whether anything changed since the last look, not whether the file could be
// read. Each change is followed by a second call that must give false.
TEST(PhonebookFile, IsReadAgainOnlyWhenTheFileChanged) {
  test::TTempDir dir;
  const std::string path = dir.File("phonebook.csv");
  TPhonebookFile file(path);
  // A missing file is a change at the first look only.
  EXPECT_TRUE(file.Refresh());
  EXPECT_TRUE(file.Missing());
  EXPECT_EQ(file.Book().Size(), 0u);
  EXPECT_FALSE(file.Refresh());

  // Appearing is a change like any other and also ends the missing state.
  test::WriteFile(path, "0312345678,Ito\n");
  EXPECT_TRUE(file.Refresh());
  EXPECT_TRUE(file.Error().empty()) << file.Error();
  ASSERT_NE(file.Book().Find("0312345678"), nullptr);
  EXPECT_EQ(*file.Book().Find("0312345678"), "Ito");
  EXPECT_FALSE(file.Refresh());

  // The same size, written within the same clock tick: the file's identity or times still tell
  // (set here to a time of our own, so the test does not depend on the clock's resolution).
  test::WriteFile(path, "0312345678,Abe\n");
  // Access and modification time, in that order. The new text is as long as the old, so size alone
  // could not tell them apart.
  const timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_TRUE(file.Refresh());
  EXPECT_EQ(*file.Book().Find("0312345678"), "Abe");
  EXPECT_FALSE(file.Refresh());

  // Removal empties the book: names from the deleted file must not stay in use.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(file.Refresh());
  EXPECT_TRUE(file.Missing());
  EXPECT_EQ(file.Book().Find("0312345678"), nullptr);
}

TEST(PhonebookFile, RefusesWhatIsNoFileOrTooLarge) {
  test::TTempDir dir;
  ASSERT_EQ(::mkdir(dir.File("dir.csv").c_str(), 0700), 0);
  TPhonebookFile directory(dir.File("dir.csv"));
  // A refusal counts as a change at the first look, so the caller learns that there is an error to
  // show.
  EXPECT_TRUE(directory.Refresh());
  EXPECT_EQ(directory.Error(), "not a regular file");
  // Something is there, so this is told apart from a missing file.
  EXPECT_FALSE(directory.Missing());

  // A file of exactly the bound is read; one byte past it is refused whole, without reading it.
  const std::string full = dir.File("full.csv");
  // The filler goes into a comment line, so it adds bytes but no entries and no problems.
  std::string text = "0312345678,Ito\n#";
  // One byte short of the bound, because the line end added on writing brings it to exactly
  // kMaxFileBytes.
  text.resize(TIniFile::kMaxFileBytes - 1, 'x');
  test::WriteFile(full, text + "\n");
  TPhonebookFile atBound(full);
  EXPECT_TRUE(atBound.Refresh());
  EXPECT_EQ(atBound.Error(), "");
  ASSERT_NE(atBound.Book().Find("0312345678"), nullptr);

  const std::string big = dir.File("big.csv");
  test::WriteFile(big, "0312345678,Ito\n");
  // Lengthens the file without writing its content; the system supplies zero bytes.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(TIniFile::kMaxFileBytes + 1)), 0);
  TPhonebookFile large(big);
  EXPECT_TRUE(large.Refresh());
  EXPECT_NE(large.Error().find("larger than"), std::string::npos) << large.Error();
  // The valid first line must not be taken either: an oversized file gives no partial book.
  EXPECT_EQ(large.Book().Size(), 0u);
}

}  // namespace
}  // namespace rv
