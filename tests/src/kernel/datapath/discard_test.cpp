// Trims of an attached device on the card model: a trim of mapped sectors
// writes its note, unmaps them and stays trimmed across a detach; one of
// nothing mapped writes nothing; refusals; the note's layout; atomic writes
// refused.
#include "device_fixture.h"

#include <cstring>

#include "datapath/zmt_discard.h"

namespace zmt_test {
namespace {

class Discard : public DeviceCard {
protected:
    std::vector<u8> read(u64 lba, u32 n) {
        std::vector<u8> b((size_t)n * 512, 0xEE);
        EXPECT_EQ(0, zmt_device_read_sync(dev, lba, n, b.data()));
        return b;
    }
    // Sectors [lba, lba + n) hold generation gen, or zeros when gen is 0.
    void expect(u64 lba, u32 n, u32 gen) {
        std::vector<u8> got = read(lba, n);
        std::vector<u8> want = gen ? pattern(lba, n, gen) : std::vector<u8>((size_t)n * 512, 0);
        for (u32 i = 0; i < n; i++)
            EXPECT_EQ(0, memcmp(&got[(size_t)i * 512], &want[(size_t)i * 512], 512))
                << "sector " << lba + i << (gen ? " should hold its data" : " should read as zeros");
    }
    u64 written() const { return __atomic_load_n(&ch->nv_phys_written, __ATOMIC_SEQ_CST); }
};

TEST_F(Discard, TrimNoteLayout) {
    zmt_trim_note n;
    memset(&n, 0x55, sizeof n);
    zmt_trim_note_build(&n, 0x1122334455ull, 77, 0);
    const u8 *b = reinterpret_cast<const u8 *>(&n);
    const u8 head[8] = {0xA0, 0xFF, 0xFF, 0xFF, 0xE0, 0x79, 0xFF, 0xFF};
    EXPECT_EQ(0, memcmp(head, b, 8));
    u16 count;
    memcpy(&count, b + 10, 2);
    EXPECT_EQ(1u, count);
    u64 v;
    memcpy(&v, b + 16, 8);
    EXPECT_EQ(77u, v);
    memcpy(&v, b + 24, 8);
    EXPECT_EQ(0x1122334455ull, v);
    for (int i : {8, 9, 12, 13, 14, 15, 32, 39})
        EXPECT_EQ(0, b[i]) << i;
    zmt_trim_note_build(&n, 0, 1, 1);
    EXPECT_EQ(0xA8, b[0]);
}

TEST_F(Discard, TrimOfMappedSectorsWritesItsNoteUnmapsAndStaysTrimmed) {
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_EQ(0, write(100, 16, 1));
    u64 before = written();
    ASSERT_EQ(0, zmt_device_trim(dev, nullptr, 100, 8, nullptr, nullptr, 1));
    EXPECT_GE(written() - before, (u64)ZMT_TRIM_NOTE_BYTES) << "the note went to the media";
    expect(100, 8, 0);
    expect(108, 8, 1);
    ASSERT_NO_FATAL_FAILURE(detach());
    ASSERT_NO_FATAL_FAILURE(attach());
    expect(100, 8, 0);
    expect(108, 8, 1);
}

TEST_F(Discard, TrimOfNothingMappedWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_EQ(0, write(100, 4, 1));
    u64 before = written();
    EXPECT_EQ(0, zmt_device_trim(dev, nullptr, 5000, 64, nullptr, nullptr, 1));
    EXPECT_EQ(0, zmt_device_trim(dev, nullptr, 100, 0, nullptr, nullptr, 1)) << "count 0 is a no-op";
    EXPECT_EQ(before, written());
    expect(100, 4, 1);
}

TEST_F(Discard, RefusalsLeaveTheDataAlone) {
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_EQ(0, write(10, 4, 2));
    const u64 cap = dev->data_log.info.capacity;
    EXPECT_EQ(-EINVAL, zmt_device_trim(dev, nullptr, cap - 2, 4, nullptr, nullptr, 1)) << "past the capacity";
    EXPECT_EQ(-EINVAL, zmt_device_trim(dev, nullptr, 10, ~0ull, nullptr, nullptr, 1)) << "byte size overflows";
    EXPECT_EQ(-EINVAL, bio_io(KZMT_BIO_DISCARD, 10 * 512 + 1, 512, nullptr)) << "not sector aligned";
    struct {
        u64 first, count;
        u8 wait, rest[7];
    } rec = {10, 4, 1, {}};
    __atomic_or_fetch(&dev->flags, ZMT_DEVICE_FLAG_READ_ONLY, __ATOMIC_SEQ_CST);
    EXPECT_EQ(-EROFS, zmt_device_trim_from_user(dev, &rec));
    __atomic_and_fetch(&dev->flags, ~(u32)ZMT_DEVICE_FLAG_READ_ONLY, __ATOMIC_SEQ_CST);
    expect(10, 4, 2);
    EXPECT_EQ(0, zmt_device_trim_from_user(dev, &rec));
    expect(10, 4, 0);
    u32 result = 99;
    EXPECT_EQ(ZMT_ATOMIC_UNSUPPORTED, zmt_atomic_write_vec(dev, nullptr, 5, &result, 3));
    EXPECT_EQ(0u, result);
}

}  // namespace
}  // namespace zmt_test
