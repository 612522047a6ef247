// Reply envelopes and reply records of the service.
//
// Every reply record carries an envelope at the top level of its JSON object:
// the storage proxy's ProxyMessage or the API gateway's CommonMessage. A
// record's own fields follow the envelope's in JsonFields, so the records
// decode with util::json (keys matched without regard to letter case, unknown
// keys ignored, absent keys left at zero: an empty object reads as RetCode 0).
//
// The records are plain values: no locking, not shared between threads while
// one of them writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// The storage proxy's reply envelope.
struct ProxyMessage {
  static constexpr const char* kJsonName = "ProxyMessage";
  int64_t ret_code = 0;    // 0 on success, else the service's error code
  std::string err_msg;     // the service's error text
  std::string session_id;  // the service's id of the request, when the body has one

  template <class F>
  void JsonFields(F&& field) {
    field("RetCode", ret_code);
    field("ErrMsg", err_msg);
    field("SessionId", session_id);
  }
};

// The API gateway's reply envelope; its error text travels as "Message".
struct CommonMessage {
  static constexpr const char* kJsonName = "CommonMessage";
  int64_t ret_code = 0;
  std::string err_msg;

  template <class F>
  void JsonFields(F&& field) {
    field("RetCode", ret_code);
    field("Message", err_msg);
  }
};

// Records that are the proxy envelope and nothing more. Each has its own name
// so that decoding errors name the record.
#define ZEPHLORE_ENVELOPE_ONLY(Name)                \
  struct Name : ProxyMessage {                      \
    static constexpr const char* kJsonName = #Name; \
  }
ZEPHLORE_ENVELOPE_ONLY(ActivateArchiveRetMessage);
ZEPHLORE_ENVELOPE_ONLY(DeleteArchiveRetMessage);
ZEPHLORE_ENVELOPE_ONLY(DownloadRetMessage);
ZEPHLORE_ENVELOPE_ONLY(PutArchiveRetMessage);
ZEPHLORE_ENVELOPE_ONLY(MultiUploadRetMessage);
#undef ZEPHLORE_ENVELOPE_ONLY

// The reply of a multipart init request.
struct MinitRetMessage : ProxyMessage {
  static constexpr const char* kJsonName = "MinitRetMessage";
  std::string upload_id;
  int64_t blk_size = 0;
  std::string vault;

  template <class F>
  void JsonFields(F&& field) {
    ProxyMessage::JsonFields(field);
    field("UploadId", upload_id);
    field("BlkSize", blk_size);
    field("Vault", vault);
  }
};

// The reply of a multipart finish request.
struct FinishRetMessage : ProxyMessage {
  static constexpr const char* kJsonName = "FinishRetMessage";
  std::string etag;
  std::string vault;
  std::string archive;
  int64_t archive_size = 0;

  template <class F>
  void JsonFields(F&& field) {
    ProxyMessage::JsonFields(field);
    field("Etag", etag);
    field("Vault", vault);
    field("Archive", archive);
    field("ArchiveSize", archive_size);
  }
};

// One archive as the service lists it.
struct ArchiveInfo {
  static constexpr const char* kJsonName = "ArchiveInfo";
  std::string vault_name;
  std::string archive_name;
  std::string hash;
  std::string mime_type;
  int64_t size = 0;
  int64_t create_time = 0;
  int64_t modify_time = 0;

  template <class F>
  void JsonFields(F&& field) {
    field("VaultName", vault_name);
    field("ArchiveName", archive_name);
    field("Hash", hash);
    field("MimeType", mime_type);
    field("Size", size);
    field("CreateTime", create_time);
    field("ModifyTime", modify_time);
  }

  // The fixed multi-line form: "{", one tab-indented line per field with
  // labels padded to 14 characters, "}" and a line feed. The texts of the
  // service are written with control characters escaped
  // (util::EscapeControl), so a name cannot forge a line.
  std::string String() const;
};

// The placeholders of a listing template.
inline constexpr const char* kFormatMarker[] = {"{vault}", "{key}",        "{fsize}",     "{mimetype}",
                                                "{hash}",  "{createtime}", "{modifytime}"};

// One archive under a user template: the first occurrence of each
// placeholder of kFormatMarker (looked for in the template as given, so text
// that a value brings in is never taken for a placeholder) is replaced by the
// field's value (texts with control characters escaped); everything else, "%"
// included, is copied. "" for an empty template. No line feed is added.
std::string FormatArchiveList(std::string_view format, const ArchiveInfo& info);

// The reply of one listing request.
struct GetArchiveListRetMessage : ProxyMessage {
  static constexpr const char* kJsonName = "GetArchiveListRetMessage";
  std::string vault_name;
  std::string vault_id;
  std::string next_marker;  // "" at the end of the listing
  std::vector<ArchiveInfo> data_set;

  template <class F>
  void JsonFields(F&& field) {
    ProxyMessage::JsonFields(field);
    field("VaultName", vault_name);
    field("VaultId", vault_id);
    field("NextMarker", next_marker);
    field("DataSet", data_set);
  }
};

// One vault as the gateway describes it.
struct VaultInfo {
  static constexpr const char* kJsonName = "VaultInfo";
  std::string vault_name;
  std::string vault_id;
  int64_t create_time = 0;
  int64_t modify_time = 0;

  template <class F>
  void JsonFields(F&& field) {
    field("VaultName", vault_name);
    field("VaultId", vault_id);
    field("CreateTime", create_time);
    field("ModifyTime", modify_time);
  }

  // "{" and four tab-indented lines (name, id, created, modified), each
  // ending in a line feed; no closing brace. Name and id are written with
  // control characters escaped.
  std::string String() const;
};

// The reply of CreateVault: the envelope and the vault's fields, all at the
// top level. Its text form is the vault's.
struct CreateVaultRetMessage : CommonMessage {
  static constexpr const char* kJsonName = "CreateVaultRetMessage";
  VaultInfo vault;

  template <class F>
  void JsonFields(F&& field) {
    CommonMessage::JsonFields(field);
    vault.JsonFields(field);
  }
  std::string String() const { return vault.String(); }
};

struct DeleteVaultRetMessage : CommonMessage {
  static constexpr const char* kJsonName = "DeleteVaultRetMessage";
};

struct DescribeVaultRetMessage : CommonMessage {
  static constexpr const char* kJsonName = "DescribeVaultRetMessage";
  std::vector<VaultInfo> data_set;

  template <class F>
  void JsonFields(F&& field) {
    CommonMessage::JsonFields(field);
    field("DataSet", data_set);
  }
};

// `body` with its control characters escaped (util::EscapeControl), a final
// line break kept as it is; written to standard output when not empty. The
// multipart and download requests copy failing reply bodies there.
void CopyBodyToStdout(const std::string& body);

}  // namespace service
