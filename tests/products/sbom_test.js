// Judges the bill of materials beside a product build (scripts/macos-build or
// scripts/linux-build): it validates against the CycloneDX 1.5 schema, holds the SHA-256 of
// the product beside it, names the updater's version and commit, and names each library at
// the version the recipe built: the upstream version its installed headers declare, and the
// Debian source version and .dsc digest recorded with the libraries when they were built.
// An older source than the newest listed must be recorded as such. Then it breaks the
// document in the ways that matter, one at a time, and each must be refused.
//
//   NODE_PATH=$(bash tests/products/validator.sh) node tests/products/sbom_test.js <build folder>
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { Validation } = require('@cyclonedx/cyclonedx-library');

// The CycloneDX version the bill of materials follows, as the library names it.
const CYCLONEDX_VERSION = '1.5';

const LIBRARIES = ['openssl', 'curl', 'expat', 'utf8proc'];

function cmakeCache(build) {
  const values = {};
  for (const line of fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8').split('\n')) {
    const m = /^([A-Za-z0-9_]+):[A-Z]+=(.*)$/.exec(line);
    if (m) values[m[1]] = m[2];
  }
  return values;
}

function define(file, name) {
  const m = new RegExp(`^#\\s*define\\s+${name}\\s+"?([^"\\s]+)"?`, 'm').exec(fs.readFileSync(file, 'utf8'));
  if (!m) throw new Error(`${file} defines no ${name}`);
  return m[1];
}

// The upstream version each library's installed headers declare.
function headerVersions(prefix) {
  const inc = path.join(prefix, 'include');
  const versionOf = (file, names) => names.map(n => define(path.join(inc, file), n)).join('.');
  return {
    openssl: define(path.join(inc, 'openssl/opensslv.h'), 'OPENSSL_VERSION_STR'),
    curl: define(path.join(inc, 'curl/curlver.h'), 'LIBCURL_VERSION'),
    expat: versionOf('expat.h', ['XML_MAJOR_VERSION', 'XML_MINOR_VERSION', 'XML_MICRO_VERSION']),
    utf8proc: versionOf('utf8proc.h', ['UTF8PROC_VERSION_MAJOR', 'UTF8PROC_VERSION_MINOR', 'UTF8PROC_VERSION_PATCH']),
  };
}

// What the recipe recorded beside the libraries when it built them: name=<Debian version> <.dsc SHA-256>.
function builtSources(prefix) {
  const built = {};
  for (const line of fs.readFileSync(path.join(prefix, '.key'), 'utf8').split('\n')) {
    const m = /^([a-z0-9]+)=(\S+) ([0-9a-f]{64})$/.exec(line);
    if (m) built[m[1]] = { debian: m[2], dsc: m[3] };
  }
  return built;
}

function property(item, name) {
  const found = (item.properties || []).filter(p => p.name === name);
  return found.length === 1 ? found[0].value : undefined;
}

async function judge(text, expected) {
  const problems = [];
  const schemaErrors = await new Validation.JsonStrictValidator(CYCLONEDX_VERSION).validate(text);
  if (schemaErrors !== null) {
    problems.push(`schema: ${JSON.stringify(schemaErrors).slice(0, 400)}`);
  }
  const bom = JSON.parse(text);
  const updater = (bom.metadata || {}).component || {};
  const digests = (updater.hashes || []).filter(h => h.alg === 'SHA-256').map(h => h.content);
  if (digests.length !== 1 || digests[0] !== expected.productSha256) {
    problems.push(`product: SHA-256 ${JSON.stringify(digests)}, the file's is ${expected.productSha256}`);
  }
  if (updater.version !== expected.version) problems.push(`product: version ${updater.version}, not ${expected.version}`);
  if (property(updater, 'vorle:git-commit') !== expected.commit) {
    problems.push(`product: commit ${property(updater, 'vorle:git-commit')}, not ${expected.commit}`);
  }
  const older = [];
  for (const name of LIBRARIES) {
    const found = (bom.components || []).filter(c => c.name === name);
    if (found.length !== 1) {
      problems.push(`${name}: listed ${found.length} times`);
      continue;
    }
    const lib = found[0];
    const built = expected.built[name] || {};
    if (lib.version !== expected.headers[name]) {
      problems.push(`${name}: version ${lib.version}, its headers say ${expected.headers[name]}`);
    }
    if (property(lib, 'vorle:debian-version') !== built.debian) {
      problems.push(`${name}: Debian version ${property(lib, 'vorle:debian-version')}, the recipe built ${built.debian}`);
    }
    const dscs = [property(lib, 'vorle:dsc-sha256'),
      ...(lib.externalReferences || []).flatMap(r => (r.hashes || []).map(h => h.content))];
    if (dscs.length < 2 || dscs.some(d => d !== built.dsc)) {
      problems.push(`${name}: .dsc digests ${JSON.stringify(dscs)}, the recipe built ${built.dsc}`);
    }
    const newest = property(lib, 'vorle:newest-listed');
    if (!newest) problems.push(`${name}: no newest listed version`);
    if (newest && newest !== built.debian) older.push(name);
  }
  // What ships beside the product (the controller library) is listed with its own digest.
  for (const [name, digest] of Object.entries(expected.parts)) {
    const found = (bom.components || []).filter(c => c.name === name);
    const digests = found.flatMap(c => (c.hashes || []).map(h => h.content));
    if (found.length !== 1 || digests.length !== 1 || digests[0] !== digest) {
      problems.push(`${name}: listed ${found.length} times with SHA-256 ${JSON.stringify(digests)}, the file's is ${digest}`);
    }
  }
  const recorded = property(updater, 'vorle:older-sources');
  if (recorded !== (older.length ? older.join(', ') : 'none')) {
    problems.push(`older sources: recorded as '${recorded}', but built from older ones: '${older.join(', ')}'`);
  }
  return problems;
}

const first = list => list.find(Boolean);
const library = (bom, name) => bom.components.find(c => c.name === name);
const setProperty = (item, name, value) => { item.properties.find(p => p.name === name).value = value; };

// Each breaks one thing the document must get right, and names what the refusal must mention.
const CASES = [
  { name: 'a field the schema does not know', expect: 'schema',
    mutate: bom => { bom.metadata.builtBy = 'someone'; } },
  { name: 'a licence that is no SPDX identifier', expect: 'schema',
    mutate: bom => { library(bom, 'openssl').licenses = [{ license: { id: 'Apache 2' } }]; } },
  { name: 'a digest of the wrong length', expect: 'schema',
    mutate: bom => { bom.metadata.component.hashes[0].content = 'abc123'; } },
  { name: 'the digest of another product', expect: 'product: SHA-256',
    mutate: bom => { bom.metadata.component.hashes[0].content = '0'.repeat(64); } },
  { name: 'another commit', expect: 'product: commit',
    mutate: bom => { setProperty(bom.metadata.component, 'vorle:git-commit', '0'.repeat(40)); } },
  { name: 'an upstream version the headers do not declare', expect: 'openssl: version',
    mutate: bom => { library(bom, 'openssl').version = '3.0.99'; } },
  { name: 'a Debian version the recipe did not build', expect: 'expat: Debian version',
    mutate: bom => { setProperty(library(bom, 'expat'), 'vorle:debian-version', '2.5.0-1+deb12u99'); } },
  { name: 'the .dsc digest of another source', expect: 'utf8proc: .dsc',
    mutate: bom => { library(bom, 'utf8proc').externalReferences[0].hashes[0].content = 'f'.repeat(64); } },
  { name: 'a library left out', expect: 'curl: listed 0 times',
    mutate: bom => { bom.components = bom.components.filter(c => c.name !== 'curl'); } },
  { name: 'an older source left unrecorded', expect: 'older sources',
    mutate: bom => {
      setProperty(library(bom, 'curl'), 'vorle:newest-listed', '7.88.1-99');
      setProperty(bom.metadata.component, 'vorle:older-sources', 'none');
    } },
];

async function main() {
  const build = process.argv[2];
  if (!build) throw new Error('usage: sbom_test.js <build folder>');
  const product = path.join(build, 'product', 'VorleUpdater');
  const cache = cmakeCache(build);
  const prefix = cache.VORLE_DEPS_PREFIX;
  const expected = {
    productSha256: crypto.createHash('sha256').update(fs.readFileSync(product)).digest('hex'),
    version: cache.CMAKE_PROJECT_VERSION,
    commit: execFileSync('git', ['-C', cache.CMAKE_HOME_DIRECTORY, 'rev-parse', 'HEAD']).toString().trim(),
    headers: headerVersions(prefix),
    built: builtSources(prefix),
    parts: {},
  };
  const archive = path.join(build, 'product', 'libvorle_controller.a');
  if (fs.existsSync(archive)) {
    expected.parts['vorle-controller'] = crypto.createHash('sha256').update(fs.readFileSync(archive)).digest('hex');
  }
  const text = fs.readFileSync(`${product}.cdx.json`, 'utf8');
  let failed = false;
  const problems = await judge(text, expected);
  if (problems.length) {
    failed = true;
    console.log(`FAILED: ${product}.cdx.json:\n  ${problems.join('\n  ')}`);
  }
  for (const c of CASES) {
    const bom = JSON.parse(text);
    c.mutate(bom);
    const found = await judge(JSON.stringify(bom, null, 2), expected);
    if (!first(found.map(p => p.startsWith(c.expect)))) {
      failed = true;
      console.log(`FAILED: ${c.name}: expected a refusal about '${c.expect}', got ${JSON.stringify(found)}`);
    }
  }
  if (failed) process.exit(1);
  const versions = LIBRARIES.map(n => `${n} ${expected.headers[n]} (${expected.built[n].debian})`).join(', ');
  console.log(`${product}.cdx.json: valid CycloneDX 1.5, the product's digest, ${versions}; ` +
              `${CASES.length} broken copies refused`);
}

main().catch(e => { console.error(`sbom_test: ${e.stack || e}`); process.exit(1); });
