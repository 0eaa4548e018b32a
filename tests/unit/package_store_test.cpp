// The updates folder's own rules, apart from the update run that asks them: which names are the
// updater's, and what removing a package that must go says when it cannot. (What a run keeps,
// prunes, sweeps and reuses is tested through the run, in the update_run_*_test files.)

#include "logic/store/package_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/text.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using logic::store::PackageFiles;
using logic::store::PackageStore;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PackageStore, NamesABuildsFilesAfterItsTag) {
    PackageStore store(logic::files::system_file_system(), "/d/updates");
    const auto files = store.files_of("2021.06-01");
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(*files, (PackageFiles{"/d/updates/korvane-2021.06-01.zip",
                                    "/d/updates/korvane-2021.06-01.zip.resume",
                                    "/d/updates/korvane-2021.06-01.zip.part",
                                    "/d/updates/korvane-2021.06-01.zip.part.resume",
                                    "/d/updates/korvane-2021.06-01.zip.minisig"}));
    // Dots inside a tag are fine: the name stays one component.
    EXPECT_TRUE(store.files_of("..."));
}

TEST(PackageStore, RefusesATagThatIsNotOneFileNameComponent) {
    PackageStore store(logic::files::system_file_system(), "/d/updates");
    for (const std::string& tag :
         {std::string("../x"), std::string("a/b"), std::string("/"), std::string("."),
          std::string(".."), std::string("x/"), std::string("nul\0byte", 8)}) {
        const auto files = store.files_of(tag);
        ASSERT_FALSE(files) << tag;
        EXPECT_TRUE(files.error().get_if<logic::store::Error::Create>()) << tag;
        EXPECT_EQ(files.error().message(),
                  "The tag " + app::quoted(tag) + " cannot name a package file");
        EXPECT_FALSE(store.kept_package(tag)) << tag;
    }
}

// Pruning reads each name of the folder back into a build's tag: only names the updater gives
// are touched, and a tag that looks like a suffix is read whole. Of the packages, only those it
// downloaded go: those with their note beside them.
TEST(PackageStore, PrunesOnlyTheNamesItGivesAndThePackagesItDownloaded) {
    TempDir folder;
    const std::vector<std::string> gone = {
        "korvane-a.zip",        "korvane-a.zip.resume",
        "korvane-a.zip.part",   "korvane-a.zip.part.resume",
        "korvane-.zip",         "korvane-.zip.resume",  // the empty tag is a tag
        "korvane-h.zip.resume",                         // a note without its package
    };
    const std::vector<std::string> kept = {
        "korvane-b.zip.zip",              // the package of build "b.zip"
        "korvane-b.zip.zip.part.resume",  // and its part file's note
        "korvane-c.part",                 // no name the updater gives
        "korvane.zip",
        "someone-else.zip",
        "korvane-d.zip.bak",
        "spared.zip",
        "korvane-f.zip",  // no note: the player's
    };
    for (const std::string& name : gone)
        write_file(folder / name, "x");
    for (const std::string& name : kept)
        write_file(folder / name, "x");
    // The file an install has just read, under a downloaded package's name: it stays, and its
    // note goes, so that it is never taken for the updater's again.
    fs::create_hard_link(folder / "spared.zip", folder / "korvane-e.zip");
    write_file(folder / "korvane-e.zip.resume", "x");
    // A package that cannot be removed keeps its note, to go next time.
    write_file(folder / "korvane-g.zip" / "inside", "x");
    write_file(folder / "korvane-g.zip.resume", "x");
    PackageStore store(logic::files::system_file_system(), folder.path());

    store.prune({"b.zip"}, folder / "spared.zip");

    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {"korvane-e.zip", "korvane-g.zip", "korvane-g.zip.resume"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(folder.path()), expected);
}

// A package that no longer describes the client folder and cannot be removed stops the install,
// naming the package; one that is not there is no failure.
TEST(PackageStore, AStalePackageThatCannotBeRemovedIsAFailureToWriteNamingIt) {
    TempDir data;
    const fs::path updates = data / "updates";
    // A folder in its place cannot be removed as a file is.
    write_file(updates / "korvane-r5.zip" / "inside", "PK");
    write_file(updates / "korvane-r5.zip.resume", "url\n\"v1\"\n");
    write_file(updates / "korvane-r6.zip.resume", "url\n\"v1\"\n");
    PackageStore store(logic::files::system_file_system(), updates);

    const auto removed = store.remove_stale("r5");

    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().get_if<logic::store::Error::Write>());
    EXPECT_EQ(removed.error().message(),
              "The package " + app::quoted((updates / "korvane-r5.zip").native()) +
                  " no longer matches the client folder and cannot be removed: Is a directory "
                  "(os error 21)");
    EXPECT_TRUE(fs::exists(updates / "korvane-r5.zip"));
    // Its note went first: it no longer speaks for anything.
    EXPECT_FALSE(fs::exists(updates / "korvane-r5.zip.resume"));

    EXPECT_TRUE(store.remove_stale("r6"));
    EXPECT_FALSE(fs::exists(updates / "korvane-r6.zip.resume"));
}

// The signature kept beside a package is written whole, never through a link in its place, and
// goes wherever its package goes: given up, stale, pruned, or swept once the package is gone.
TEST(PackageStore, AKeptSignatureGoesWithItsPackage) {
    TempDir data;
    const fs::path updates = data / "updates";
    PackageStore store(logic::files::system_file_system(), updates);
    const auto keep = [&](const std::string& tag) {
        const auto files = store.files_of(tag);
        ASSERT_TRUE(files);
        write_file(files->package, "PK " + tag);
        write_file(files->note, "url\n\"v1\"\n");
        store.keep_signature(*files, "signature of " + tag);
    };
    write_file(data / "elsewhere", "not the updater's");
    fs::create_directories(updates);
    fs::create_symlink(data / "elsewhere", updates / "korvane-r1.zip.minisig");
    for (const std::string tag : {"r1", "r2", "r3", "r4", "r5"})
        keep(tag);
    EXPECT_EQ(read_file(updates / "korvane-r1.zip.minisig"), "signature of r1");
    EXPECT_FALSE(fs::is_symlink(updates / "korvane-r1.zip.minisig"));
    EXPECT_EQ(read_file(data / "elsewhere"), "not the updater's");
    const auto r1 = store.files_of("r1");
    store.keep_signature(*r1, "signed anew");
    EXPECT_EQ(read_file(updates / "korvane-r1.zip.minisig"), "signed anew");

    ASSERT_TRUE(store.give_up("r1"));
    ASSERT_TRUE(store.remove_stale("r2"));
    fs::remove(updates / "korvane-r3.zip");  // the package alone gone: its note and signature go
    store.sweep();
    EXPECT_EQ(names_in(updates),
              (std::vector<std::string>{"korvane-r4.zip", "korvane-r4.zip.minisig",
                                        "korvane-r4.zip.resume", "korvane-r5.zip",
                                        "korvane-r5.zip.minisig", "korvane-r5.zip.resume"}));
    store.prune({"r4"}, data / "elsewhere");

    EXPECT_EQ(names_in(updates),
              (std::vector<std::string>{"korvane-r4.zip", "korvane-r4.zip.minisig",
                                        "korvane-r4.zip.resume"}));
}

}  // namespace
