#include "scan/file_list_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "scan/phrase_scanner.h"
#include "scan/scan_test_support.h"
#include "support/scratch_dir.h"

namespace grav {
namespace {

using test::ConsoleCapture;
using test::ModelPhrases;
using test::PhraseLog;
using testsupport::ScratchDir;

// One reader over one list, with the scanner and a recording sink behind it.
struct ReaderRig {
    std::unique_ptr<RunState> run = std::make_unique<RunState>();
    PhraseLog log;
    ConsoleCapture console;
    PhraseScanner scanner{*run, &PhraseLog::put, &log};
    FileListReader reader{*run, scanner};
    std::FILE* list = nullptr;

    // `listSize` overrides the measured size (a list that shrank or grew after it was measured).
    ReaderRig(const std::string& listPath, int64_t listSize = -1) {
        log.run = run.get();
        scanner.setConsole(console.file());
        reader.setConsole(console.file());
        list = std::fopen(listPath.c_str(), "rb");
        if (list == nullptr) ADD_FAILURE() << "cannot open " << listPath;
        struct stat info;
        stat(listPath.c_str(), &info);
        run->fileList = list;
        run->fileListSize = static_cast<uint32_t>(listSize >= 0 ? listSize : info.st_size);
    }
    ~ReaderRig() {
        if (list != nullptr) std::fclose(list);
    }

    // The size lines printed, in order.
    std::vector<std::string> sizeLines() const {
        std::vector<std::string> lines;
        const std::string text = console.text();
        const std::string prefix = "Size of Input TEXTual file: ";
        for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
            lines.push_back(text.substr(at, text.find('\n', at) + 1 - at));
        return lines;
    }
};

// Distinct four-letter words (base 26 of the index) so that any byte delivered twice, lost or
// taken from a stale buffer changes the phrase list; a line break every seventh word.
std::string NumberedText(uint64_t size, uint64_t firstWord) {
    std::string text;
    text.reserve(size + 8);
    for (uint64_t w = firstWord; text.size() < size; ++w) {
        uint64_t v = w;
        for (int i = 0; i < 4; ++i, v /= 26) text += static_cast<char>('a' + v % 26);
        text += w % 7 == 6 ? '\n' : ' ';
    }
    text.resize(size);
    return text;
}

uint64_t CountLineFeeds(const std::string& text) {
    uint64_t count = 0;
    for (const char c : text) count += c == '\n';
    return count;
}

std::string Escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// Runs the reader in a death test with stdout sent to stderr, where the matcher looks.
void RunToFailure(ReaderRig& rig) {
    rig.reader.setConsole(stdout);
    rig.scanner.setConsole(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    alarm(20);  // a reader that blocks (on a FIFO) dies of SIGALRM instead of hanging the test
    rig.reader.run();
    std::exit(0);
}

TEST(FileListReader, ListLinesNameFilesWhateverTheirLineEnds) {
    struct Case {
        const char* name;
        std::string list;  // "A" and "B" stand for the two text files' paths
        std::vector<std::string> sizeLines;
    };
    const std::vector<std::string> both = {"Size of Input TEXTual file: 3\n",
                                           "Size of Input TEXTual file: 1,000\n"};
    const Case cases[] = {
        {"LF", "A\nB\n", both},
        {"CR LF", "A\r\nB\r\n", both},
        {"CR inside a name is ignored", "A\r\r\nB\r\n", both},
        {"empty lines and CR-only lines are skipped", "\n\nA\n\r\n\nB\n\n", both},
        {"last line without LF", "A\nB", both},
        {"last line without LF after CR", "A\nB\r", both},
        {"empty list", "", {}},
        {"only empty lines", "\n\r\n\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string a = dir.write("a.txt", "ab ");
        const std::string b = dir.write("b with space.txt", std::string(1000, 'x'));
        std::string list;
        for (const char ch : c.list) list += ch == 'A' ? a : ch == 'B' ? b : std::string(1, ch);
        ReaderRig rig(dir.write("files.lst", list));
        rig.reader.run();
        EXPECT_EQ(rig.sizeLines(), c.sizeLines);
        EXPECT_EQ(rig.run->fileCount, c.sizeLines.size());
        EXPECT_EQ(rig.run->totalBytes, c.sizeLines.empty() ? 0u : 1003u);
    }
}

TEST(FileListReader, ReadsTheMeasuredListSizeAndNoMore) {
    ScratchDir dir;
    const std::string a = dir.write("a.txt", "alpha ");
    const std::string b = dir.write("b.txt", "beta ");
    const std::string listPath = dir.write("files.lst", a + "\n" + b + "\n");
    {
        SCOPED_TRACE("the list grew after it was measured: only the first name is read");
        ReaderRig rig(listPath, static_cast<int64_t>(a.size() + 1));
        rig.reader.run();
        EXPECT_EQ(rig.run->fileCount, 1u);
        EXPECT_EQ(rig.run->totalBytes, 6u);
    }
    {
        SCOPED_TRACE("the list shrank: reading stops at its end and the last line counts");
        ReaderRig rig(listPath, 100000);
        rig.reader.run();
        EXPECT_EQ(rig.run->fileCount, 2u);
    }
    {
        SCOPED_TRACE("a NUL ends the name that is opened");
        ReaderRig rig(dir.write("nul.lst", a + std::string(1, '\0') + "junk\n"));
        rig.reader.run();
        EXPECT_EQ(rig.run->fileCount, 1u);
    }
}

TEST(FileListReader, NameOf255BytesIsOpenedAnd256IsRefused) {
    ScratchDir dir;
    const std::string stem = dir.path() + "/";
    ASSERT_LT(stem.size(), 200u);
    const std::string name255 = stem + std::string(255 - stem.size(), 'n');
    const std::string name256 = stem + std::string(256 - stem.size(), 'n');
    ASSERT_EQ(name255.size(), 255u);
    dir.write(name255.substr(stem.size()), "long name ");
    dir.write(name256.substr(stem.size()), "longer name ");
    {
        ReaderRig rig(dir.write("ok.lst", name255 + "\r\n"));
        rig.reader.run();
        EXPECT_EQ(rig.sizeLines(), std::vector<std::string>{"Size of Input TEXTual file: 10\n"});
    }
    // The 256-byte line is refused with its first 255 bytes, even though that file exists too.
    ReaderRig rig(dir.write("long.lst", name255 + "\n" + name256 + "\n"));
    EXPECT_EXIT(RunToFailure(rig), ::testing::ExitedWithCode(1),
                "Size of Input TEXTual file: 10\n.*Gravlinder: Can't open file " +
                    Escaped(name255) + " \ngravlinder: " + Escaped(name255) +
                    ": File name too long\n$");
}

TEST(FileListReader, BlockRuleDeliversEveryByteOnceInOrder) {
    // 131,072 bytes: no whole block fits before the last byte, one read of the rest; 131,073: one
    // block and one byte; 262,145: two blocks and one byte; plus an empty and a one-byte file.
    ScratchDir dir;
    const uint64_t sizes[] = {131072, 131073, 0, 262145, 1, 262144 + 5000};
    std::vector<std::string> texts;
    std::string list;
    uint64_t firstWord = 0;
    for (const uint64_t size : sizes) {
        texts.push_back(NumberedText(size, firstWord));
        firstWord += size / 5 + 1;
        list += dir.write("t" + std::to_string(texts.size()) + ".txt", texts.back()) + "\n";
    }
    ReaderRig rig(dir.write("files.lst", list));
    rig.reader.run();

    const test::ModelScan model = ModelPhrases(texts);
    EXPECT_EQ(rig.log.phrases, model.phrases);
    EXPECT_EQ(rig.log.buffers, model.buffers);
    uint64_t lines = 0, bytes = 0;
    for (const std::string& text : texts) {
        lines += CountLineFeeds(text);
        bytes += text.size();
    }
    EXPECT_EQ(rig.run->lineCount, lines);
    EXPECT_EQ(rig.run->totalBytes, bytes);
    EXPECT_EQ(rig.run->fileCount, 6u);
    EXPECT_EQ(rig.sizeLines(),
              (std::vector<std::string>{
                  "Size of Input TEXTual file: 131,072\n", "Size of Input TEXTual file: 131,073\n",
                  "Size of Input TEXTual file: 0\n", "Size of Input TEXTual file: 262,145\n",
                  "Size of Input TEXTual file: 1\n", "Size of Input TEXTual file: 267,144\n"}));
    // Each file ends with its final line right after its size line's file was scanned.
    const std::string console = rig.console.text();
    EXPECT_NE(console.find("Done: 64/64\nSize of Input TEXTual file: 0\n"), std::string::npos);
    EXPECT_EQ(console.substr(console.size() - 12), "Done: 64/64\n");
}

TEST(FileListReader, FilesThatCannotBeReadAsTextEndTheRun) {
    ScratchDir dir;
    const std::string first = dir.write("first.txt", "first words here ");
    ASSERT_EQ(mkdir(dir.pathOf("folder").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.pathOf("pipe").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string entry;
        const char* reason;  // on stderr
    };
    const Case cases[] = {
        {"missing file after a good one", dir.pathOf("missing.txt"), "No such file or directory"},
        {"a directory", dir.pathOf("folder"), "Is a directory"},
        {"a FIFO, which must not block", dir.pathOf("pipe"), "Not a regular file"},
        {"relative name not in the working directory", "no_such_file_here.txt",
         "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderRig rig(dir.write("files.lst", first + "\n" + c.entry + "\n" + first + "\n"));
        // The first file is scanned (size line, final line), then the run ends at the bad name.
        EXPECT_EXIT(RunToFailure(rig), ::testing::ExitedWithCode(1),
                    "Size of Input TEXTual file: 17\n.*Done: 64/64\nGravlinder: Can't open file " +
                        Escaped(c.entry) + " \ngravlinder: " + Escaped(c.entry) + ": " + c.reason +
                        "\n$");
    }
}

// Truncates the file being scanned at the first phrase, so that a later read comes up short.
struct Shrinker {
    std::string path;
    off_t newSize = 0;
    bool done = false;
    static void put(void* context, const char*, uint32_t) {
        Shrinker& s = *static_cast<Shrinker*>(context);
        if (!s.done && truncate(s.path.c_str(), s.newSize) != 0) std::abort();
        s.done = true;
    }
};

TEST(FileListReader, FileThatShrinksWhileReadEndsTheRun) {
    // The cut lands inside the second block, on the block boundary (the last read comes up
    // empty), and inside the final read of the rest.
    const off_t cuts[] = {200000, 262144, 262150};
    for (const off_t cut : cuts) {
        SCOPED_TRACE(cut);
        ScratchDir dir;
        const std::string path = dir.write("shrinks.txt", NumberedText(300000, 0));
        const std::string listPath = dir.write("files.lst", path + "\n");
        Shrinker shrinker{path, cut};
        auto run = std::make_unique<RunState>();
        PhraseScanner scanner(*run, &Shrinker::put, &shrinker);
        FileListReader reader(*run, scanner);
        std::FILE* list = std::fopen(listPath.c_str(), "rb");
        ASSERT_NE(list, nullptr);
        run->fileList = list;
        run->fileListSize = static_cast<uint32_t>(path.size() + 1);
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                reader.run();
                std::exit(0);
            },
            ::testing::ExitedWithCode(1),
            "Size of Input TEXTual file: 300,000\n.*Gravlinder: Can't read file " + Escaped(path) +
                " \ngravlinder: " + Escaped(path) + ": Shorter than its measured size\n$");
        std::fclose(list);
    }
}

}  // namespace
}  // namespace grav
