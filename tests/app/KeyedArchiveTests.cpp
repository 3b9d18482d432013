// The keyed-archive codec: round trips, archives made independently (Python's plistlib),
// ours read by plistlib, and hostile archives refused.
#include <gtest/gtest.h>

#include <fstream>

#include "app/Stores/TVOKeyedArchiver.h"
#include "app/Stores/TVOKeyedUnarchiver.h"
#include "platform/files/FileContents.h"
#include "tests/app/AppTestSupport.h"

using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Error;
using platform::Uid;
using platform::Value;
using tevalo::test::TemporaryFolder;

namespace {

// Covers the kinds of value that are easily confused or lost: a port as text beside one as a
// number, a boolean, a fraction, bytes, a date, and empty containers. "desk.local" and "a" occur
// twice so that repeated text is exercised too. The expected JSON in PythonReadsOurs spells out
// this same list, so a change here needs the matching change there.
Value sampleList() {
    return Array{
        Dictionary{{"hostname", "desk.local"},
                   {"port", "5901"},
                   {"sshPort", 22},
                   {"wantsSSHTunnel", true},
                   {"scale", 0.75},
                   {"lastMacAddress", Data{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
                   {"when", Date(700000000.5)},
                   {"nested", Dictionary{{"list", Array{"a", "b", "a"}}, {"empty", Array{}}}},
                   {"name", "desk.local"}},
        Dictionary{},
    };
}

TEST(KeyedArchive, RoundTripsPlainValues) {
    const Value list = sampleList();
    Error error;
    std::optional<Data> archive = TVOKeyedArchiver::archivedDataWithRootObject(list, &error);
    ASSERT_TRUE(archive) << error.description();
    // The eight bytes that open every binary property list of this version.
    EXPECT_EQ(std::string(archive->begin(), archive->begin() + 8), "bplist00");
    const Value back = TVOKeyedUnarchiver::unarchiveObjectWithData(*archive, &error);
    EXPECT_EQ(back, list) << error.description();
    // The types are checked apart from the values: "5901" must stay text and not turn into a
    // number, and true must stay a boolean and not become 1.
    EXPECT_EQ(back.at(0)["port"].type(), Value::Type::String);
    EXPECT_EQ(back.at(0)["wantsSSHTunnel"].type(), Value::Type::Boolean);
}

TEST(KeyedArchive, WritesFoundationsLayout) {
    std::optional<Data> archive = TVOKeyedArchiver::archivedDataWithRootObject(Array{"x", "x"});
    ASSERT_TRUE(archive);
    const Value plist = Value::fromPlistData(*archive);
    EXPECT_EQ(plist["$archiver"], Value("NSKeyedArchiver"));
    EXPECT_EQ(plist["$version"], Value(100000));
    // Entry 0 of "$objects" is always "$null", so the root, being the first real object, gets
    // index 1.
    EXPECT_EQ(plist["$top"]["root"], Value(Uid{1}));
    const Value& objects = plist["$objects"];
    EXPECT_EQ(objects.at(0), Value("$null"));
    // Both members are references, and being equal means that they name the same entry: the text
    // "x" is written once and pointed at twice.
    EXPECT_EQ(objects.at(1)["NS.objects"].at(0), objects.at(1)["NS.objects"].at(1));  // shared text
    // An object names its class by reference. The "$class" Uid of object 1 is an index back into
    // "$objects", where the class description lies.
    const Value& description = objects.at(objects.at(1)["$class"].asUid().value);
    EXPECT_EQ(description["$classname"], Value("NSMutableArray"));
}

TEST(KeyedArchive, RefusesWhatCannotBeArchived) {
    Error error;
    // Null has no archive of its own as a root, so the caller gets no data and not an archive of
    // nothing.
    EXPECT_FALSE(TVOKeyedArchiver::archivedDataWithRootObject(Value(), &error));
    // Uid is the type the archive uses for its own references, so one among the user's values
    // could not be told apart from a real reference.
    EXPECT_FALSE(TVOKeyedArchiver::archivedDataWithRootObject(Array{Uid{3}}, &error));
    Value deep = Array{};
    // Each pass wraps the value in one more array, so 80 passes around the empty array give 81
    // nested levels, more than the archiver accepts.
    for (int i = 0; i < 80; ++i) deep = Array{deep};
    EXPECT_FALSE(TVOKeyedArchiver::archivedDataWithRootObject(deep, &error));
}

// Python's own encoder of Foundation's layout, independent of ours.
constexpr char kPythonArchiver[] = R"PY(
import plistlib, sys
from plistlib import UID

objects = ["$null"]
classes = {}

def cls(name, parents):
    if name not in classes:
        objects.append({"$classname": name, "$classes": [name] + parents})
        classes[name] = UID(len(objects) - 1)
    return classes[name]

def enc(v):
    if isinstance(v, (str, bool, int, float, bytes)):
        objects.append(v)
        return UID(len(objects) - 1)
    index = len(objects)
    objects.append(None)
    if isinstance(v, list):
        members = [enc(x) for x in v]
        objects[index] = {"NS.objects": members, "$class": cls("NSArray", ["NSObject"])}
    elif isinstance(v, dict):
        keys = [enc(k) for k in v]
        values = [enc(x) for x in v.values()]
        objects[index] = {"NS.keys": keys, "NS.objects": values,
                          "$class": cls("NSDictionary", ["NSObject"])}
    elif isinstance(v, tuple) and v[0] == "date":
        objects[index] = {"NS.time": v[1], "$class": cls("NSDate", ["NSObject"])}
    elif isinstance(v, tuple) and v[0] == "mstring":
        objects[index] = {"NS.string": v[1], "$class": cls("NSMutableString", ["NSString", "NSObject"])}
    elif isinstance(v, tuple) and v[0] == "mdata":
        objects[index] = {"NS.data": v[1], "$class": cls("NSMutableData", ["NSData", "NSObject"])}
    return UID(index)

root = enc([{"hostname": "desk.local", "port": 5901, "wantsSSHTunnel": True,
             "lastMacAddress": b"\x00\x11\x22\x33\x44\x55", "scale": 0.5,
             "created": ("date", 700000000.25), "name": ("mstring", "Desk"),
             "blob": ("mdata", b"xyz")},
            {"hostname": "second"}])
archive = {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": root},
           "$objects": objects}
with open(sys.argv[1], "wb") as out:
    plistlib.dump(archive, out, fmt=plistlib.FMT_BINARY)
)PY";

// Resolves an archive with plistlib and prints it as JSON (bytes as hex).
constexpr char kPythonReader[] = R"PY(
import json, plistlib, sys
from plistlib import UID
archive = plistlib.load(open(sys.argv[1], "rb"))
assert archive["$archiver"] == "NSKeyedArchiver"
objects = archive["$objects"]
def dec(ref):
    o = objects[ref.data]
    if isinstance(o, dict):
        name = objects[o["$class"].data]["$classname"]
        if name.endswith("Array"):
            return [dec(x) for x in o["NS.objects"]]
        if name.endswith("Dictionary"):
            return {dec(k): dec(v) for k, v in zip(o["NS.keys"], o["NS.objects"])}
        if name == "NSDate":
            return {"date": o["NS.time"]}
        raise ValueError(name)
    if isinstance(o, bytes):
        return o.hex()
    return o
print(json.dumps(dec(archive["$top"]["root"]), sort_keys=True))
)PY";

// The argument reaches the script as sys.argv[1]; both scripts take it as the path of the archive.
// That path lies in the caller's folder, because the folder made here belongs to this call alone.
// Callers must check the status before they use the output.
std::string runPython(const char* script, const std::string& argument, int* status) {
    TemporaryFolder folder;
    tevalo::test::writeText(folder / "script.py", script);
    std::string output;
    *status = tevalo::test::runProcess({tevalo::test::python(), folder / "script.py", argument}, "",
                                       &output);
    return output;
}

TEST(KeyedArchive, ReadsAnArchiveMadeByPython) {
    TemporaryFolder folder;
    const std::string path = folder / "made-by-python.tvodata";
    int status = 0;
    runPython(kPythonArchiver, path, &status);
    ASSERT_EQ(status, 0);
    const platform::FileBytes file = platform::readFile(path, 1 << 20);
    ASSERT_TRUE(file.ok());
    Error error;
    const Value list = TVOKeyedUnarchiver::unarchiveObjectWithData(file.bytes, &error);
    // Asserted before any indexing, so that a refused archive ends the test with its error message
    // and not with a row of failed lookups.
    ASSERT_TRUE(list.isArray()) << error.description();
    ASSERT_EQ(list.count(), 2u);
    const Value& first = list.at(0);
    EXPECT_EQ(first["hostname"], Value("desk.local"));
    // The port is a number in the Python archive, while sampleList holds it as text: the reader
    // keeps what the archive says and does not convert by key.
    EXPECT_EQ(first["port"], Value(5901));
    EXPECT_EQ(first["wantsSSHTunnel"], Value(true));
    EXPECT_EQ(first["lastMacAddress"], Value(Data{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(first["scale"], Value(0.5));
    EXPECT_EQ(first["created"], Value(Date(700000000.25)));
    // "name" and "blob" are stored as objects with a class, their content under "NS.string" and
    // "NS.data", whereas "hostname" and "lastMacAddress" stand directly in the object table. Both
    // forms must read as the same plain text and bytes.
    EXPECT_EQ(first["name"], Value("Desk"));
    EXPECT_EQ(first["blob"], Value(platform::dataFromString("xyz")));
    EXPECT_EQ(list.at(1)["hostname"], Value("second"));
}

TEST(KeyedArchive, PythonReadsOurs) {
    TemporaryFolder folder;
    const std::string path = folder / "ours.tvodata";
    std::optional<Data> archive = TVOKeyedArchiver::archivedDataWithRootObject(sampleList());
    ASSERT_TRUE(archive);
    ASSERT_TRUE(platform::writeFileAtomically(path, *archive));
    int status = 0;
    const std::string json = runPython(kPythonReader, path, &status);
    ASSERT_EQ(status, 0) << json;
    // The text can be compared exactly because the script sorts the keys. Bytes appear as hex, so
    // 00 11 22 33 44 55 becomes "001122334455", and a date appears as an object with its seconds.
    // The last line break comes from Python's print.
    EXPECT_EQ(
        json,
        R"([{"hostname": "desk.local", "lastMacAddress": "001122334455", "name": "desk.local", )"
        R"("nested": {"empty": [], "list": ["a", "b", "a"]}, "port": "5901", "scale": 0.75, )"
        R"("sshPort": 22, "wantsSSHTunnel": true, "when": {"date": 700000000.5}}, {}])"
        "\n");
}

// Hostile archives, each built by hand.

Value archiveOf(Array objects, Value root = Uid{1}) {
    // Nothing is checked here, so a case can describe any broken graph. The default root is entry
    // 1, the first after "$null". The root is a plain Value and not a Uid so that a case can also
    // pass something that is no reference.
    return Dictionary{{"$archiver", "NSKeyedArchiver"},
                      {"$version", 100000},
                      {"$top", Dictionary{{"root", std::move(root)}}},
                      {"$objects", std::move(objects)}};
}

// The description has no fixed place: whoever adds it to the object list must pass its index to
// arrayObject.
Value arrayClass() {
    return Dictionary{{"$classname", "NSArray"}, {"$classes", Array{"NSArray", "NSObject"}}};
}

// classIndex is the position of arrayClass() in the finished list: 1 in the generators below, 2 in
// the cases written by hand. Only the case about a class out of range points elsewhere on purpose.
Value arrayObject(Array members, uint64_t classIndex) {
    return Dictionary{{"NS.objects", std::move(members)}, {"$class", Uid{classIndex}}};
}

// A chain of `length` arrays, each holding the next.
Value chain(size_t length) {
    // The class takes index 1, so the first array is entry 2, which is also the root. A length of
    // 3 gives 2 -> 3 -> 4, with 4 empty. The length must be at least 1, or the root would point
    // past the end.
    Array objects{"$null", arrayClass()};
    for (size_t i = 0; i < length; ++i) {
        // Taken before the push, the size is the index this array is about to get, so self + 1
        // names the array added in the next pass.
        const uint64_t self = objects.size();
        objects.push_back(arrayObject(i + 1 < length ? Array{Uid{self + 1}} : Array{}, 1));
    }
    return archiveOf(std::move(objects), Uid{2});
}

// Level k holds level k-1 twice: few objects, 2^levels values once expanded.
Value expansionBomb(size_t levels) {
    Array objects{"$null", arrayClass(), "leaf"};
    for (size_t level = 0; level < levels; ++level) {
        // The last entry so far: the leaf at index 2 on the first pass, then the level added
        // before. Two levels give 3 = [2, 2] and 4 = [3, 3], which expands to 4 leaves. Forty
        // levels need only 43 entries but expand to 2^40 leaves, over a trillion.
        const uint64_t below = objects.size() - 1;
        objects.push_back(arrayObject(Array{Uid{below}, Uid{below}}, 1));
    }
    const uint64_t top = objects.size() - 1;
    return archiveOf(std::move(objects), Uid{top});
}

// Shared chains reused at growing depths: each object is decoded once at a shallow depth,
// but the value built nests far deeper.
Value sharedDepthBomb(size_t pieces, size_t pieceLength) {
    Array objects{"$null", arrayClass()};
    Array roots;
    // Zero means that there is no earlier piece yet. It can't be mistaken for one, because index 0
    // is "$null" and pieces start at 2.
    uint64_t previousTop = 0;
    for (size_t piece = 0; piece < pieces; ++piece) {
        const uint64_t top = objects.size();
        for (size_t i = 0; i < pieceLength; ++i) {
            const uint64_t self = objects.size();
            Array members;
            // Inside a piece each array holds the next; the last one holds the top of the piece
            // before, or nothing in the first piece. Two pieces of length 2 give 2 -> 3 and 4 -> 5
            // -> 2, so the second piece nests four arrays although it adds only two.
            if (i + 1 < pieceLength)
                members.push_back(Uid{self + 1});
            else if (previousTop != 0)
                members.push_back(Uid{previousTop});
            objects.push_back(arrayObject(std::move(members), 1));
        }
        // The root lists the pieces in the order they were built, so a decoder that goes through
        // them in turn has already finished the piece a later one links to. With 20 pieces of 40,
        // each adds 40 levels, but the last one nests 800 arrays. A limit that counts only the
        // levels of the current descent would miss this.
        roots.push_back(Uid{top});
        previousTop = top;
    }
    const uint64_t root = objects.size();
    objects.push_back(arrayObject(std::move(roots), 1));
    return archiveOf(std::move(objects), Uid{root});
}

// The title serves twice: as the printed form of the parameter and, with other characters
// replaced, as the name of the test.
struct HostileCase {
    const char* title;
    Value archive;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HostileCase. Failures then show the short title in place of a dump of the parameter.
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.title;
}

class HostileArchiveTable : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileArchiveTable, IsRefusedWithAnError) {
    Error error;
    const Data data = GetParam().archive.toBinaryPlist(&error);
    // Empty data would be refused as well, so without this check a case whose archive could not
    // even be encoded would seem to pass.
    ASSERT_FALSE(data.empty()) << error.description();
    // Cleared so that the error found at the end must come from the unarchiver and not from the
    // encoding.
    error = Error();
    const Value result = TVOKeyedUnarchiver::unarchiveObjectWithData(data, &error);
    EXPECT_TRUE(result.isNull()) << result.description();
    EXPECT_FALSE(error.isEmpty());
    // Stores the reason for the refusal in the test report, where it can be seen that a case
    // failed for the cause its title names.
    RecordProperty("why", error.localizedDescription());
}

// In most cases written by hand entry 1 is the faulty object and entry 2 its class. "cycle" has
// array 1 hold itself; "indirect cycle" goes 1 -> 3 -> 1. "nil inside an array" refers to entry 0,
// the "$null" marker. "root not a reference" gives the number 1 although entry 1 exists, so only
// the type is wrong. The last three build well-formed graphs that fail by depth or size alone.
INSTANTIATE_TEST_SUITE_P(
    Untrusted, HostileArchiveTable,
    ::testing::Values(
        HostileCase{"cycle", archiveOf({"$null", arrayObject({Uid{1}}, 2), arrayClass()})},
        HostileCase{"indirect cycle", archiveOf({"$null", arrayObject({Uid{3}}, 2), arrayClass(),
                                                 arrayObject({Uid{1}}, 2)})},
        HostileCase{"reference out of range",
                    archiveOf({"$null", arrayObject({Uid{99}}, 2), arrayClass()})},
        HostileCase{"class out of range", archiveOf({"$null", arrayObject({}, 42)})},
        HostileCase{"root out of range", archiveOf({"$null"}, Uid{5})},
        HostileCase{"root not a reference", archiveOf({"$null", "x"}, Value(1))},
        HostileCase{
            "foreign class",
            archiveOf(
                {"$null", Dictionary{{"NS.relative", "file:///etc/passwd"}, {"$class", Uid{2}}},
                 Dictionary{{"$classname", "NSURL"}, {"$classes", Array{"NSURL", "NSObject"}}}})},
        HostileCase{"class without a name",
                    archiveOf({"$null", arrayObject({}, 2), Dictionary{{"$classes", Array{}}}})},
        HostileCase{"nil inside an array",
                    archiveOf({"$null", arrayObject({Uid{0}}, 2), arrayClass()})},
        HostileCase{"key that is not text",
                    archiveOf({"$null",
                               Dictionary{{"NS.keys", Array{Uid{3}}},
                                          {"NS.objects", Array{Uid{3}}},
                                          {"$class", Uid{2}}},
                               Dictionary{{"$classname", "NSDictionary"},
                                          {"$classes", Array{"NSDictionary"}}},
                               5})},
        HostileCase{
            "keys and values of different counts",
            archiveOf({"$null",
                       Dictionary{
                           {"NS.keys", Array{Uid{3}}}, {"NS.objects", Array{}}, {"$class", Uid{2}}},
                       Dictionary{{"$classname", "NSDictionary"},
                                  {"$classes", Array{"NSDictionary"}}},
                       "k"})},
        HostileCase{"plain array among the objects", archiveOf({"$null", Array{1, 2}})},
        HostileCase{"object without a class",
                    archiveOf({"$null", Dictionary{{"NS.objects", Array{}}}})},
        HostileCase{"other archiver", Dictionary{{"$archiver", "NSArchiver"},
                                                 {"$top", Dictionary{{"root", Uid{1}}}},
                                                 {"$objects", Array{"$null", "x"}}}},
        HostileCase{"no objects", archiveOf({}, Uid{0})},
        HostileCase{"nil root", archiveOf({"$null"}, Uid{0})},
        HostileCase{"too deep", chain(TVOKeyedUnarchiver::kMaxDepth + 10)},
        HostileCase{"deep through shared objects", sharedDepthBomb(20, 40)},
        HostileCase{"expands to billions", expansionBomb(40)}),
    [](const auto& info) {
        std::string name = info.param.title;
        // Test names may hold only letters, digits and underscores, so "nil root" becomes
        // "nil_root". Names must also stay unique, so two titles may not differ only in the
        // characters replaced here.
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// The counterpart to the table: the same generators, kept within the limits, must still be read.
// Otherwise a decoder that refused all sharing or nesting would pass the hostile cases.
TEST(KeyedArchive, SharedObjectsWithinTheLimitsRead) {
    Error error;
    EXPECT_TRUE(TVOKeyedUnarchiver::unarchiveObjectWithData(
                    chain(TVOKeyedUnarchiver::kMaxDepth - 1).toBinaryPlist(), &error)
                    .isArray())
        << error.description();
    // Ten levels expand to 1024 leaves, which is accepted. The count is 2 because the top array
    // holds just its two references to the level below.
    const Value small =
        TVOKeyedUnarchiver::unarchiveObjectWithData(expansionBomb(10).toBinaryPlist(), &error);
    EXPECT_EQ(small.count(), 2u) << error.description();
}

TEST(KeyedArchive, BrokenBytesAreRefused) {
    std::optional<Data> archive = TVOKeyedArchiver::archivedDataWithRootObject(sampleList());
    ASSERT_TRUE(archive);
    // The cuts leave nothing, a part of the eight-byte header, half of the file, and all but the
    // last byte. A binary property list ends in a trailer needed to find its objects, so even one
    // missing byte must lead to a refusal.
    for (size_t cut : {size_t{0}, size_t{7}, archive->size() / 2, archive->size() - 1}) {
        Error error;
        const Data truncated(archive->begin(), archive->begin() + static_cast<ptrdiff_t>(cut));
        EXPECT_TRUE(TVOKeyedUnarchiver::unarchiveObjectWithData(truncated, &error).isNull()) << cut;
        EXPECT_FALSE(error.isEmpty()) << cut;
    }
    Error error;
    // This opens like an XML property list but never closes, so input that isn't in the binary
    // format has to be refused too.
    EXPECT_TRUE(
        TVOKeyedUnarchiver::unarchiveObjectWithData(platform::dataFromString("<plist>junk"), &error)
            .isNull());
}

}  // namespace
