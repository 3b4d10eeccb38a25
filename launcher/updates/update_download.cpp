/*
 * Fetches a setup so that its final name appears only on a file that passed the checks.
 * downloadSetup first tries a setup already on disk; otherwise it downloads to the partial name,
 * runs setupProblem on the result and renames it. One problem string carries the first failure to
 * a single exit that deletes the partial file and logs why. The install runs setupProblem again on
 * the same path, so both moments apply the same rules.
 */
#include "updates/update_download.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/reparse_tags.h"
#include "platform/platform.h"
#include "updates/update_folder.h"
#include "updates/update_signer.h"

namespace velmo {

std::string downloadSetup(const Manifest& m, const std::string& userAgent, std::int64_t limitMs,
                          const std::function<void()>& onStart) {
  Platform& p = sys();
  const std::string folder = updateFolder();
  const std::string who = "update " + m.version + ": ";
  if (folder.empty()) {
    logf("%sthe user's local application data folder is not known; nothing downloaded", who);
    return "";
  }
  // Made before the test below, which needs an existing directory; a folder whose link state
  // cannot be read counts as a link and is refused.
  p.makeDirs(folder);
  // Never written through a link to somewhere else.
  if (isLink(folder).value_or(true) || !p.statFile(folder).directory) {
    logf("%s%s is not a folder of its own; nothing downloaded", who, folder);
    return "";
  }
  const std::string final = joinPath({folder, setupName(m.version)});
  const std::string partial = partialDownload();
  // The partial name is the same for every version, so the rest of an earlier download may lie
  // here.
  p.removeFile(partial);
  if (p.statFile(final).ok) {
    // The file may have changed since it was stored, so it passes the full check again; one that
    // fails is deleted, which frees the name for the rename below.
    if (setupProblem(final, m).empty()) return final;
    p.removeFile(final);
  }
  // Reached only when bytes must be fetched: a setup taken from disk returns without this call.
  onStart();
  const HttpResult r = p.httpDownload(m.url, userAgent, partial, m.size, limitMs);
  std::string problem;
  if (r.error) {
    problem = "the download failed: " + *r.error;
  } else if (r.tooLong) {
    problem = "more bytes came than the manifest's " + std::to_string(m.size);
  } else if (r.bytes != m.size) {
    problem = std::to_string(r.bytes) + " bytes came, the manifest says " + std::to_string(m.size);
  } else {
    problem = setupProblem(partial, m);
  }
  if (problem.empty()) {
    // Renaming comes last, and a failed rename counts as a refusal, so the checked partial file is
    // deleted as well.
    if (Error e = p.renameToNew(partial, final).error) problem = *e;
  }
  if (!problem.empty()) {
    // A download can fail before it wrote a file; an absent file counts as deleted.
    const bool gone = !p.statFile(partial).ok || p.removeFile(partial);
    logf("%srefused the download: %s; %s", who, problem,
         gone ? "it was deleted" : "it could not be deleted");
    return "";
  }
  return final;
}

std::string setupProblem(const std::string& path, const Manifest& m) {
  Platform& p = sys();
  const FileStatus st = p.statFile(path);
  if (!st.ok || st.directory) return "it is not there";
  if (st.size != m.size) {
    return "its size is " + std::to_string(st.size) + ", the manifest says " +
           std::to_string(m.size);
  }
  // Size is compared first because it needs no read of the whole setup; the hash does.
  const auto digest = p.sha256File(path);
  if (!digest) return "its SHA-256 could not be computed";
  if (*digest != m.sha256) return "its SHA-256 is not the manifest's";
  const CodeSignature own = p.codeSignature(p.exePath());
  if (own.state == SignatureState::none) return "";  // an unsigned launcher: the manifest's word
  // Without knowing its own signer the launcher has nothing to compare with, so this refuses;
  // passing it as unsigned would skip the signer check.
  if (own.state == SignatureState::unknown || own.publisher.empty()) {
    return "the launcher's own signature could not be read (" + own.detail + ")";
  }
  const CodeSignature setup = p.codeSignature(path);
  if (setup.state == SignatureState::none) return "it is not signed, and this launcher is";
  if (setup.state != SignatureState::valid) {
    return "its signature is not valid (" + setup.detail + ")";
  }
  // A valid signature may be from another publisher, so the signer is compared with the launcher's
  // own.
  return signerProblem(own, setup);
}

}  // namespace velmo
