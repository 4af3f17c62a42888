// The JSON forms of the collector's records: keys in field order, every key
// always written.
#include "adb/collector.h"
#include "support/json/json.h"

namespace tarnwick::adb {

// The keys are fixed strings, so renaming a field leaves the JSON unchanged: ChangeTime is written
// as "changed_time". Among the digests md5 comes last, unlike the order packages.h gives for a
// package's files.
void FileInfo::WriteJson(support::json::Writer& w) const {
  w.BeginObject();
  w.Field("path", Path);
  w.Field("size", Size);
  w.Field("mode", Mode);
  w.Field("user_id", UserId);
  w.Field("user_name", UserName);
  w.Field("group_id", GroupId);
  w.Field("group_name", GroupName);
  w.Field("changed_time", ChangeTime);
  w.Field("modified_time", ModifiedTime);
  w.Field("access_time", AccessTime);
  w.Field("error", Error);
  w.Field("context", Context);
  w.Field("sha1", SHA1);
  w.Field("sha256", SHA256);
  w.Field("sha512", SHA512);
  w.Field("md5", MD5);
  w.EndObject();
}

// Environment is shortened to "env" and WorkingDirectory to "cwd", so a search for the field name
// will not find the key.
void ProcessInfo::WriteJson(support::json::Writer& w) const {
  w.BeginObject();
  w.Field("pid", Pid);
  w.Field("uid", Uid);
  w.Field("ppid", Ppid);
  w.Field("pgroup", Pgroup);
  w.Field("psid", Psid);
  w.Field("filename", Filename);
  w.Field("priority", Priority);
  w.Field("state", State);
  w.Field("user_time", UserTime);
  w.Field("kernel_time", KernelTime);
  w.Field("path", Path);
  w.Field("context", Context);
  w.Field("previous_context", PreviousContext);
  w.Field("command_line", CommandLine);
  w.Field("env", Environment);
  w.Field("cwd", WorkingDirectory);
  w.EndObject();
}

void Collector::WriteJson(support::json::Writer& w) const {
  w.BeginObject();
  w.Field("ExePath", ExePath);
  w.Field("Installed", Installed);
  w.Key("Adb");
  w.BeginObject();
  w.Field("ExePath", Adb().ExePath);
  w.Field("Serial", Adb().Serial);
  w.EndObject();
  w.Field("Architecture", Architecture);
  w.EndObject();
}

}  // namespace tarnwick::adb
