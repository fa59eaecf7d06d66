/*
 * Pins down, with tables of Windows path text, which paths count as absolute and what joining two
 * paths gives. The tests work on text alone and set up no files. The second table rests on the
 * distinction made in the first: an absolute rest replaces the base, while other rests are
 * combined with it, except a drive-relative one whose drive differs from the base's.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace orlo::platform {
namespace {

namespace fs = std::filesystem;

// "C:rel" depends on the current directory of its drive and "\Rec" on the current drive, so
// neither is absolute. A share counts even without a trailing separator, but two bare backslashes
// name no server. A drive must be an ASCII letter, which rules out "1:" and the accented one.
TEST(Win32Paths, AbsoluteMeansAVolumeWithItsRoot) {
    const std::pair<const wchar_t *, bool> cases[] = {
        {L"D:\\Rec", true},
        {L"d:/Rec", true},
        {L"C:\\", true},
        {L"\\\\server\\share\\Rec", true},
        {L"\\\\server\\share\\", true},
        {L"\\\\server\\share", true},
        {L"//server/share/Rec", true},
        {L"\\\\?\\C:\\very\\long", true},
        {L"\\\\?\\UNC\\server\\share\\x", true},
        {L"\\\\.\\pipe\\name", true},
        {L"C:", false},
        {L"C:rel", false},
        {L"\\Rec", false},
        {L"/Rec", false},
        {L"\\\\", false},
        {L"\\\\\\x", false},
        {L"Rec", false},
        {L"~\\Rec", false},
        {L"", false},
        {L"1:\\Rec", false},
        {L"\u00e9:\\Rec", false},
    };
    for (const auto &[text, absolute] : cases) {
        EXPECT_EQ(is_absolute_path(fs::path(text)), absolute) << fs::path(text).string();
    }
}

TEST(Win32Paths, JoinKeepsTheTextAndFollowsTheVolumeRules) {
    struct Case {
        const wchar_t *base;
        const wchar_t *rest;
        const wchar_t *joined;
    };
    // "C:" with "Rec" gives "C:Rec": a separator would turn a drive-relative path into an absolute
    // one. "d:\Rec" with "D:x" keeps the base's spelling, drops the rest's drive and puts "x"
    // underneath.
    const Case cases[] = {
        // Relative rests go under the base with one separator; their own separators stay.
        {L"C:\\Users\\me", L"Videos/x", L"C:\\Users\\me\\Videos/x"},
        {L"C:\\Users\\me\\", L"Videos", L"C:\\Users\\me\\Videos"},
        {L"C:/Users/me/", L"Videos", L"C:/Users/me/Videos"},
        {L"C:\\", L"Rec", L"C:\\Rec"},
        {L"C:", L"Rec", L"C:Rec"},
        {L"", L"Rec", L"Rec"},
        {L"rel", L"Rec", L"rel\\Rec"},
        {L"\\\\server\\share", L"Rec", L"\\\\server\\share\\Rec"},
        {L"C:\\Users\\me", L"..\\x", L"C:\\Users\\me\\..\\x"},
        // Absolute rests replace the base, UNC and verbatim forms included.
        {L"C:\\Users\\me", L"D:\\Rec", L"D:\\Rec"},
        {L"C:\\Users\\me", L"\\\\server\\share\\x", L"\\\\server\\share\\x"},
        {L"C:\\Users\\me", L"//server/share/x", L"//server/share/x"},
        {L"C:\\Users\\me", L"\\\\?\\C:\\long", L"\\\\?\\C:\\long"},
        // A root without a volume stays on the base's volume.
        {L"C:", L"\\Users\\me", L"C:\\Users\\me"},
        {L"C:\\Users\\me", L"\\Rec", L"C:\\Rec"},
        {L"D:/work", L"/Rec", L"D:/Rec"},
        {L"\\\\server\\share\\work", L"\\Rec", L"\\\\server\\share\\Rec"},
        {L"\\\\?\\UNC\\server\\share\\work", L"\\Rec", L"\\\\?\\UNC\\server\\share\\Rec"},
        {L"\\\\?\\D:\\work", L"\\Rec", L"\\\\?\\D:\\Rec"},
        {L"work", L"\\Rec", L"\\Rec"},
        // A drive-relative rest needs a base on the same drive, in either letter case.
        {L"D:\\Rec", L"D:x", L"D:\\Rec\\x"},
        {L"d:\\Rec", L"D:x", L"d:\\Rec\\x"},
        {L"D:\\Rec", L"C:x", L"C:x"},
        {L"\\\\server\\share", L"C:x", L"C:x"},
    };
    for (const auto &c : cases) {
        const fs::path joined = join_path(fs::path(c.base), fs::path(c.rest));
        // Compares the native text because path equality goes by elements and would not notice a
        // slash changed into a backslash.
        EXPECT_EQ(joined.native(), std::wstring(c.joined))
            << fs::path(c.base).string() << " + " << fs::path(c.rest).string() << " gave "
            << joined.string();
    }
}

} // namespace
} // namespace orlo::platform
