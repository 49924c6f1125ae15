// The release command: key pairs and manifest signatures for the pool operator.
#include "cli/release_command.hpp"

#include <iostream>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "cli/flags.hpp"
#include "platform/crypto.hpp"
#include "platform/file.hpp"
#include "base/base64.hpp"
#include "update/release.hpp"

namespace inkfold {

namespace {

Status keygen(const std::vector<std::string>& args, std::ostream& out) {
  std::string prefix;
  FlagSet flags("release keygen", std::cerr);
  flags.stringFlag("out", &prefix, "path prefix of the key files (PREFIX.key, PREFIX.pub)");
  if (auto st = flags.parse(args); !st) return st;
  if (prefix.empty()) return fail("release keygen: -out is required");
  const auto keyPath = pathFromUtf8(prefix + ".key");
  const auto pubPath = pathFromUtf8(prefix + ".pub");
  // Checked before a pair is generated, since overwriting a private key would lose it for good.
  // The prefix "keys/a" is refused when "keys/a.key" exists.
  if (fileFacts(keyPath, false)) return fail("release keygen: " + prefix + ".key already exists");
  auto pair = ed25519Generate();
  if (!pair) return failWrap("release keygen", pair.error());
  const std::string pub = encodeBase64(pair->publicKey);
  // Stored as one base64 line; sign trims the line end before decoding.
  if (auto st = writeFilePrivate(keyPath, encodeBase64(pair->privateKey) + "\n"); !st) {
    return failWrap("release keygen", st.error());
  }
  // Written second, so a failure to store the private key ends the command before any public key
  // is written or printed.
  if (auto st = writeFilePrivate(pubPath, pub + "\n"); !st) return failWrap("release keygen", st.error());
  out << pub << "\n";
  return {};
}

Status sign(const std::vector<std::string>& args) {
  std::string keyFile;
  FlagSet flags("release sign", std::cerr);
  flags.stringFlag("key", &keyFile, "the private key file written by release keygen");
  if (auto st = flags.parse(args); !st) return st;
  // Parsing stops at the first non-flag, so the key flag must come before the manifest. With the
  // order reversed, `keyFile` stays empty and the usage error is returned.
  if (keyFile.empty() || flags.rest().size() != 1) return fail("release sign: usage: release sign -key FILE MANIFEST");
  const std::string manifestPath = flags.rest()[0];
  auto keyText = readFile(pathFromUtf8(keyFile));
  if (!keyText) return failWrap("release sign", keyText.error());
  auto key = decodeBase64(trimSpace(*keyText));
  // Text that is not base64 and a decoded key of the wrong length get the same message, and both
  // stop before the manifest is read.
  if (!key || key->size() != kEd25519KeySize) return fail("release sign: the key file does not hold a private key");
  auto manifest = readFile(pathFromUtf8(manifestPath));
  if (!manifest) return failWrap("release sign", manifest.error());
  // A manifest the agents would refuse is refused here already.
  if (auto parsed = parseReleaseManifest(*manifest); !parsed) return failWrap("release sign", parsed.error());
  // The signature covers the file's bytes exactly as read, not the parsed form, so even a changed
  // blank or line end in the manifest afterwards makes it invalid.
  auto signature = ed25519Sign(*key, *manifest);
  if (!signature) return failWrap("release sign", signature.error());
  // The signature is stored as returned, without base64, beside the manifest: "m.json" gets
  // "m.json.sig".
  return writeFileAtomic(pathFromUtf8(manifestPath + ".sig"), *signature);
}

}  // namespace

// `args` starts with the subcommand itself; the handlers receive only what follows it, which their
// flag sets parse from the first element.
Status releaseCommand(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) return fail("release: usage: release keygen -out PREFIX | release sign -key FILE MANIFEST");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "keygen") return keygen(rest, out);
  if (args[0] == "sign") return sign(rest);
  return fail("release: unknown subcommand " + quote(args[0]));
}

}  // namespace inkfold
