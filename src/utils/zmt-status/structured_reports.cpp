// The XML and JSON reports: every present field text as one element or
// member, named by its field, in the inventory's order.
#include <json/json.h>
#include <tinyxml2.h>

#include <cstdio>

#include "reports.h"

namespace zmt {
namespace {

// Length of the UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8_length(const std::string& s, size_t i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (b < 0x80)
        return 1;
    if ((b & 0xe0) == 0xc0) {
        n = 2;
        cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
        n = 3;
        cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (c & 0x3f);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff)
        return 0;
    return n;
}

void add_fields(tinyxml2::XMLDocument& doc, tinyxml2::XMLElement* parent, const field_table& table,
                const field_slots& texts)
{
    for (size_t i = 0; i < table.count && i < texts.size(); ++i) {
        if (!texts[i])
            continue;
        tinyxml2::XMLElement* e = doc.NewElement(table.fields[i].name);
        e->SetText(printable_text(*texts[i]).c_str());
        parent->InsertEndChild(e);
    }
}

Json::Value json_fields(const field_table& table, const field_slots& texts)
{
    Json::Value v;
    for (size_t i = 0; i < table.count && i < texts.size(); ++i) {
        if (texts[i])
            v[table.fields[i].name] = printable_text(*texts[i]);
    }
    return v;
}

}  // namespace

std::string printable_text(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const size_t n = utf8_length(text, i);
        if (b == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        const bool control = b < 0x20 && b != '\t' && b != '\n' && b != '\r';
        if (n == 0 || control || b == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\x%02x", b);
            out += esc;
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

void write_xml_report(std::ostream& out, const status_inventory& inv)
{
    tinyxml2::XMLDocument doc;
    doc.InsertEndChild(doc.NewDeclaration("xml version=\"1.0\""));
    tinyxml2::XMLElement* root = doc.NewElement("zmt-status");
    doc.InsertEndChild(root);
    tinyxml2::XMLElement* host = doc.NewElement("host");
    root->InsertEndChild(host);
    add_fields(doc, host, host_fields, inv.host);
    tinyxml2::XMLElement* cluster = doc.NewElement("cluster");
    host->InsertEndChild(cluster);
    add_fields(doc, cluster, cluster_fields, inv.cluster);
    for (const adapter_record& a : inv.adapters) {
        tinyxml2::XMLElement* ae = doc.NewElement("adapter");
        root->InsertEndChild(ae);
        add_fields(doc, ae, adapter_fields, a.texts);
        for (const device_record& d : a.devices) {
            tinyxml2::XMLElement* de = doc.NewElement("vexmar");
            ae->InsertEndChild(de);
            add_fields(doc, de, vxm_fields, d.texts);
            for (const vsu_record& v : d.vsus) {
                tinyxml2::XMLElement* ve = doc.NewElement("vsu");
                de->InsertEndChild(ve);
                add_fields(doc, ve, vsu_fields, v.texts);
            }
        }
    }
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    // A reader turns a carriage return in element text into a line feed;
    // as a character reference it reads back as itself. The document's own
    // markup holds none, so every one here comes from a text.
    for (const char* p = printer.CStr(); *p != '\0'; ++p) {
        if (*p == '\r')
            out << "&#13;";
        else
            out << *p;
    }
}

void write_json_report(std::ostream& out, const status_inventory& inv)
{
    Json::Value root;
    root["version"] = "1.0";
    Json::Value host = json_fields(host_fields, inv.host);
    host["cluster"].append(json_fields(cluster_fields, inv.cluster));
    root["host"].append(host);
    for (const adapter_record& a : inv.adapters) {
        Json::Value av = json_fields(adapter_fields, a.texts);
        for (const device_record& d : a.devices) {
            Json::Value dv = json_fields(vxm_fields, d.texts);
            for (const vsu_record& v : d.vsus)
                dv["vsu"].append(json_fields(vsu_fields, v.texts));
            av["vexmar"].append(dv);
        }
        root["adapter"].append(av);
    }
    Json::StyledStreamWriter writer("    ");
    writer.write(out, root);
}

}  // namespace zmt
