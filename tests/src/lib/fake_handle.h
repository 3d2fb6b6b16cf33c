// A handle of any kind for the engine tests: it serves its kind's table,
// loads each group from values the test sets, can fail or throw on a load,
// counts its loads, and accepts the settings the test allows (recording the
// value exactly as it arrived).
#ifndef TESTS_SRC_LIB_FAKE_HANDLE_H
#define TESTS_SRC_LIB_FAKE_HANDLE_H

#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "handles/handle.h"
#include "qel/qel.h"
#include "qel_kinds.h"

namespace zmt_test {

class fake_handle : public qel::access_handle {
public:
    enum class fault { none, bad_alloc, runtime_error };

    struct value {
        double number = 0;
        std::string text;
    };

    explicit fake_handle(unsigned kind) : kind_(static_cast<qel_handle_kind>(kind)) {}

    qel_handle handle() { return reinterpret_cast<qel_handle>(static_cast<qel::handle_identity*>(this)); }

    qel_handle_kind kind() const override { return kind_; }
    const char* type_name() const override { return qel::api::kind_name(kind_); }

    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override
    {
        return qel::api::kind_attribute_group(kind_)(id, group, err);
    }

    qel_result load_group(attribute_group group, error_record* err) override
    {
        ++loads[group];
        if (load_fault == fault::bad_alloc)
            throw std::bad_alloc();
        if (load_fault == fault::runtime_error)
            throw std::runtime_error("load");
        const auto f = failing_groups.find(group);
        if (f != failing_groups.end())
            return store_group_code(group, f->second, err);
        const auto q = quiet_failing_groups.find(group);
        if (q != quiet_failing_groups.end())
            return q->second;  // fails without writing the record
        for (const auto& [id, v] : values) {
            attribute_group g = 0;
            if (group_of(id, &g, nullptr) != 0 || g != group)
                continue;
            switch (qel_attribute_value_type(id, nullptr)) {
            case 1: store_u16(id, static_cast<uint16_t>(v.number)); break;
            case 2: store_u64(id, static_cast<uint64_t>(v.number)); break;
            case 3: store_time(id, static_cast<int64_t>(v.number)); break;
            case 4: store_string(id, v.text.c_str(), 64); break;
            case 5: store_u32(id, static_cast<uint32_t>(v.number)); break;
            case 6: store_float(id, static_cast<float>(v.number)); break;
            case 7: store_bool(id, static_cast<uint8_t>(v.number)); break;
            default: break;
            }
        }
        return store_group_result(group, 0, 0, err);
    }

    qel_result set_bool_attr(attribute_id id, uint8_t v, error_record* err) override
    {
        return accept(id, v, err);
    }
    qel_result set_u32_attr(attribute_id id, uint32_t v, error_record* err) override
    {
        return accept(id, v, err);
    }
    qel_result set_u64_attr(attribute_id id, uint64_t v, error_record* err) override
    {
        return accept(id, static_cast<double>(v), err);
    }

    qel_result open(error_record* err) override
    {
        if (load_fault == fault::bad_alloc)
            throw std::bad_alloc();
        ++open_count;
        return qel::access_handle::open(err);
    }

    std::map<attribute_id, value> values;
    std::map<attribute_group, uint32_t> failing_groups;
    std::map<attribute_group, qel_result> quiet_failing_groups;
    std::map<attribute_group, int> loads;
    std::set<attribute_id> settable;
    std::map<attribute_id, double> settings;
    fault load_fault = fault::none;
    fault set_fault = fault::none;
    int open_count = 0;

private:
    qel_result accept(attribute_id id, double v, error_record* err)
    {
        if (set_fault == fault::bad_alloc)
            throw std::bad_alloc();
        if (set_fault == fault::runtime_error)
            throw std::runtime_error("set");
        if (settable.count(id) == 0)
            return qel_fill_errorf(5, 0, err, static_cast<unsigned>(id), type_name());
        settings[id] = v;
        return 0;
    }

    qel_handle_kind kind_;
};

}  // namespace zmt_test

#endif
