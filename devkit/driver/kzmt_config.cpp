// The run-time configuration table: 52 rows bound to the module parameters
// and internal settings, enumerated, read and set by NAME.
#include "kzmt_config.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"

zmt_config_entry *config_table = nullptr;
u32 config_table_count = 0;

namespace {

// Names compared over at most this many characters.
constexpr size_t k_name_compare_max = ZMT_CONFIG_VALUE_LEN;

#define ZMT_ROW_INT(NAME, var, def, min, max, ro, is_param, desc) \
    fill_int(row++, #NAME, #var, def, min, max, ro, &var, desc);
#define ZMT_ROW_STR(NAME, var, is_param, desc) fill_str(row++, #NAME, #var, var, desc);

#define ZMT_COUNT_ROW(...) +1
constexpr u32 k_rows = 0 ZMT_CONFIG_TABLE(ZMT_COUNT_ROW, ZMT_COUNT_ROW);
static_assert(k_rows == ZMT_CONFIG_TABLE_ROWS, "the configuration table has 52 rows");
#define ZMT_COUNT_PARAM_INT(NAME, var, def, min, max, ro, is_param, desc) +is_param
#define ZMT_COUNT_PARAM_STR(NAME, var, is_param, desc) +is_param
#define ZMT_COUNT_EXTRA(...) +1
static_assert(0 ZMT_CONFIG_TABLE(ZMT_COUNT_PARAM_INT, ZMT_COUNT_PARAM_STR)
                  ZMT_EXTRA_PARAMS(ZMT_COUNT_EXTRA) == ZMT_MODULE_PARAM_COUNT,
              "45 module parameters");

void fill_common(zmt_config_entry *e, const char *name, const char *param, const char *desc) {
    kzmt_memset(e, 0, sizeof *e);
    e->name = name;
    e->param_name = param;
    e->flags = 1;
    e->description = desc;
    e->tag = 0;
}

void fill_int(zmt_config_entry *e, const char *name, const char *param, s32 def, s32 min,
              s32 max, u32 ro, int *var, const char *desc) {
    fill_common(e, name, param, desc);
    e->type = ZMT_CONFIG_TYPE_INT;
    e->default_value.int_value = def;
    e->min = min;
    e->max = max;
    e->read_only = ro;
    e->variable = var;
}

void fill_str(zmt_config_entry *e, const char *name, const char *param, char *var,
              const char *desc) {
    fill_common(e, name, param, desc);
    e->type = ZMT_CONFIG_TYPE_STRING;
    e->variable = var;
}

// The row whose NAME (or parameter name) equals name; name is read at most
// up to len characters (the caller's field size).
zmt_config_entry *find_entry(const char *name, size_t len, int by_param_name) {
    if (!config_table)
        return nullptr;
    size_t n = kzmt_strnlen(name, len);
    if (n > k_name_compare_max)
        n = k_name_compare_max;
    for (u32 i = 0; i < config_table_count; i++) {
        const char *key = by_param_name ? config_table[i].param_name : config_table[i].name;
        if (!key)
            continue;
        if (kzmt_strlen(key) == n && kzmt_memcmp(key, name, n) == 0)
            return &config_table[i];
    }
    return nullptr;
}

// Copies at most size - 1 characters and a NUL.
void copy_bounded(char *dst, const char *src, size_t size) {
    kzmt_memset(dst, 0, size);
    if (src)
        kzmt_strlcpy(dst, src, size);
}

// Parses comma-separated decimal values into list: 0, or -EACCES for an
// empty text, a value of 0 or more than the list holds. The text is parsed
// into a work list first, so a refused text leaves the live list as it was.
int set_list_text(zamtrel_config_list *list, const char *text, size_t field) {
    size_t len = kzmt_strnlen(text, field);
    if (len == 0 || len == field)
        return -EACCES;
    char *copy = static_cast<char *>(kzmt_malloc(len + 1));
    if (!copy)
        return -ENOMEM;
    auto *parsed = static_cast<zamtrel_config_list *>(kzmt_malloc(sizeof(zamtrel_config_list)));
    if (!parsed) {
        kzmt_free(copy, len + 1);
        return -ENOMEM;
    }
    kzmt_memcpy(copy, text, len);
    copy[len] = '\0';
    kzmt_memset(parsed, 0, sizeof *parsed);
    u32 count = 0;
    int rc = 0;
    char *save = nullptr;
    for (char *tok = zmt_strtok_r(copy, ",", &save); tok; tok = zmt_strtok_r(nullptr, ",", &save)) {
        u32 v = static_cast<u32>(kzmt_strtoul(tok, nullptr, 10));
        if (v == 0 || count == ZMT_CONFIG_LIST_MAX) {
            rc = -EACCES;
            break;
        }
        parsed->values[count++] = v;
    }
    if (rc == 0) {
        parsed->count = count;
        kzmt_memcpy(list, parsed, sizeof *list);
    }
    kzmt_free(parsed, sizeof *parsed);
    kzmt_free(copy, len + 1);
    return rc;
}

}  // namespace

int zmt_config_table_init(void) {
    if (!config_table) {
        config_table = static_cast<zmt_config_entry *>(
            kzmt_vmalloc(sizeof(zmt_config_entry) * ZMT_CONFIG_TABLE_ROWS));
        if (!config_table) {
            config_table_count = 0;
            return -ENOMEM;
        }
    }
    zmt_config_entry *row = config_table;
    ZMT_CONFIG_TABLE(ZMT_ROW_INT, ZMT_ROW_STR)
    config_table_count = static_cast<u32>(row - config_table);
    return 0;
}

void zmt_config_table_free(void) {
    if (!config_table)
        return;
    config_table_count = 0;
    kzmt_vfree(config_table, sizeof(zmt_config_entry) * ZMT_CONFIG_TABLE_ROWS);
    config_table = nullptr;
}

int zmtcfg_enum_get_size(zamtrel_ioctl_config_enum *rec) {
    rec->count = config_table_count;
    rec->size = config_table_count * ZMT_CONFIG_ENUM_STRIDE;
    return 0;
}

int zmtcfg_enumerate(u32 *bytes, char *buf) {
    if (!buf)
        return -ENOMEM;
    u32 total = config_table_count * ZMT_CONFIG_ENUM_STRIDE;
    kzmt_memset(buf, 0, total);
    u32 pos = 0;
    for (u32 i = 0; i < config_table_count; i++) {
        size_t n = kzmt_strnlen(config_table[i].name, ZMT_CONFIG_ENUM_STRIDE - 1);
        kzmt_memcpy(buf + pos, config_table[i].name, n);
        pos += static_cast<u32>(n) + 1;  // the NUL is already there
    }
    // One more NUL after the last (the buffer was cleared, and it fits since
    // every NAME is shorter than its 81-byte share).
    *bytes = pos;
    return 0;
}

int zmtcfg_get(zamtrel_ioctl_config_get *rec) {
    zmt_config_entry *e = find_entry(rec->name, sizeof rec->name, 0);
    if (!e)
        return -ENOTTY;
    rec->flags = e->flags;
    rec->min = e->min;
    rec->max = e->max;
    rec->read_only = e->read_only;
    rec->type = e->type;
    switch (e->type) {
    case ZMT_CONFIG_TYPE_STRING:
        kzmt_memcpy(rec->default_value.str_value, e->default_value.str_value,
                    ZMT_CONFIG_VALUE_LEN);
        kzmt_memcpy(rec->value.str_value,
                    e->variable ? static_cast<const char *>(e->variable)
                                : e->default_value.str_value,
                    ZMT_CONFIG_VALUE_LEN);
        rec->value.str_value[ZMT_CONFIG_VALUE_LEN - 1] = '\0';
        break;
    case ZMT_CONFIG_TYPE_INT:
    case ZMT_CONFIG_TYPE_INT_ALT:
        rec->default_value.int_value = e->default_value.int_value;
        rec->value.int_value = e->variable ? *static_cast<const int *>(e->variable)
                                           : e->default_value.int_value;
        break;
    case ZMT_CONFIG_TYPE_LIST:
        kzmt_memcpy(&rec->value.list_value,
                    e->variable ? static_cast<const zamtrel_config_list *>(e->variable)
                                : &e->default_value.list_value,
                    sizeof(zamtrel_config_list));
        break;
    default:
        return -EACCES;
    }
    if (e->description)
        copy_bounded(rec->description, e->description, sizeof rec->description);
    if (e->param_name)
        copy_bounded(rec->param_name, e->param_name, sizeof rec->param_name);
    rec->tag = e->tag;
    return 0;
}

int zmtcfg_set_entry(const zamtrel_ioctl_config_set *rec, int by_param_name) {
    zmt_config_entry *e = find_entry(rec->name, sizeof rec->name, by_param_name);
    if (!e)
        return -ENOTTY;
    e->tag = rec->tag;  // kept also when the set is refused
    if (e->read_only || !e->variable)
        return -EACCES;
    switch (e->type) {
    case ZMT_CONFIG_TYPE_STRING: {
        size_t len = kzmt_strnlen(rec->value.str_value, ZMT_CONFIG_VALUE_LEN);
        if (len + 1 > ZMT_CONFIG_VALUE_LEN)
            return -EACCES;
        char *var = static_cast<char *>(e->variable);
        kzmt_memset(var, 0, ZMT_CONFIG_VALUE_LEN);
        kzmt_memcpy(var, rec->value.str_value, len);
        return 0;
    }
    case ZMT_CONFIG_TYPE_INT:
    case ZMT_CONFIG_TYPE_INT_ALT: {
        s32 v = rec->value.int_value;
        if (v < e->min || v > e->max)
            return -EACCES;
        __atomic_store_n(static_cast<int *>(e->variable), v, __ATOMIC_RELAXED);
        return 0;
    }
    case ZMT_CONFIG_TYPE_LIST: {
        auto *list = static_cast<zamtrel_config_list *>(e->variable);
        if (rec->list_form == ZMT_CONFIG_LIST_FORM_TEXT)
            return set_list_text(list, rec->value.str_value, ZMT_CONFIG_VALUE_LEN);
        if (rec->list_form == ZMT_CONFIG_LIST_FORM_RAW) {
            if (rec->value.list_value.count > ZMT_CONFIG_LIST_MAX)
                return -EACCES;
            kzmt_memcpy(list, &rec->value.list_value, sizeof *list);
            return 0;
        }
        return -EACCES;
    }
    default:
        return -EACCES;
    }
}

int zmtcfg_set(const zamtrel_ioctl_config_set *rec) { return zmtcfg_set_entry(rec, 0); }
