// NATS identities for keystrel's tests, made with the NATS JWT and NKey libraries for
// JavaScript (installed into .deps/nats-jwt by scripts/install-deps.sh; NODE_PATH points there).
//
//   node nats-auth.cjs nkey DIR NAME
//       a user NKey: writes DIR/NAME.nk (its seed) and prints its public key.
//   node nats-auth.cjs operator DIR USERS [REVOKED]
//       operator mode: an operator, a system account, the account KEYSTREL with JetStream and
//       the users of the comma-separated USERS in it. Writes DIR/accounts.conf (the server's
//       operator, resolver and preloaded accounts) and DIR/<user>.creds for each user, and
//       prints a JSON object from user to public key. The keys live in DIR/keys.json, so a
//       second run with the comma-separated REVOKED re-signs the same account with those users
//       revoked (their credentials files stay as they were).
"use strict";

const fs = require("fs");
const path = require("path");
const jwt = require("@nats-io/jwt");
const nkeys = require("@nats-io/nkeys");

const text = (bytes) => new TextDecoder().decode(bytes);

function loadKeys(file, users) {
  if (fs.existsSync(file)) {
    const saved = JSON.parse(fs.readFileSync(file, "utf8"));
    const restore = (seed) => nkeys.fromSeed(new TextEncoder().encode(seed));
    const out = {
      operator: restore(saved.operator),
      system: restore(saved.system),
      account: restore(saved.account),
      users: {},
    };
    for (const [name, seed] of Object.entries(saved.users)) out.users[name] = restore(seed);
    return out;
  }
  const keys = {
    operator: nkeys.createOperator(),
    system: nkeys.createAccount(),
    account: nkeys.createAccount(),
    users: {},
  };
  for (const name of users) keys.users[name] = nkeys.createUser();
  const seeds = { users: {} };
  for (const k of ["operator", "system", "account"]) seeds[k] = text(keys[k].getSeed());
  for (const [name, kp] of Object.entries(keys.users)) seeds.users[name] = text(kp.getSeed());
  fs.writeFileSync(file, JSON.stringify(seeds), { mode: 0o600 });
  return keys;
}

const unlimited = {
  subs: -1, data: -1, payload: -1, imports: -1, exports: -1, wildcards: true, conn: -1,
  leaf: -1, mem_storage: -1, disk_storage: -1, streams: -1, consumer: -1,
};

async function operator(dir, users, revoked) {
  const keys = loadKeys(path.join(dir, "keys.json"), users);
  const op = keys.operator;
  const sysKey = keys.system.getPublicKey();
  const accKey = keys.account.getPublicKey();
  const opJwt = await jwt.encodeOperator("keystrel-tests", op, { system_account: sysKey });
  const sysJwt = await jwt.encodeAccount("SYS", keys.system, {}, { signer: op });
  const revocations = {};
  const now = Math.floor(Date.now() / 1000) + 1;
  for (const name of revoked) revocations[keys.users[name].getPublicKey()] = now;
  const accJwt = await jwt.encodeAccount(
    "KEYSTREL", keys.account, { limits: unlimited, revocations }, { signer: op });
  const conf = [
    `operator: ${opJwt}`,
    `system_account: ${sysKey}`,
    "resolver: MEMORY",
    "resolver_preload: {",
    `  ${sysKey}: ${sysJwt}`,
    `  ${accKey}: ${accJwt}`,
    "}",
    "",
  ].join("\n");
  fs.writeFileSync(path.join(dir, "accounts.conf"), conf);
  const publicKeys = {};
  for (const [name, kp] of Object.entries(keys.users)) {
    const creds = path.join(dir, `${name}.creds`);
    if (!fs.existsSync(creds)) {
      const userJwt = await jwt.encodeUser(name, kp, keys.account, {});
      fs.writeFileSync(creds, jwt.fmtCreds(userJwt, kp), { mode: 0o600 });
    }
    publicKeys[name] = kp.getPublicKey();
  }
  process.stdout.write(JSON.stringify(publicKeys));
}

function nkey(dir, name) {
  const kp = nkeys.createUser();
  fs.writeFileSync(path.join(dir, `${name}.nk`), text(kp.getSeed()) + "\n", { mode: 0o600 });
  process.stdout.write(kp.getPublicKey());
}

async function main() {
  const [mode, dir, a, b] = process.argv.slice(2);
  const list = (s) => (s ? s.split(",").filter((x) => x) : []);
  if (mode === "nkey" && dir && a) return nkey(dir, a);
  if (mode === "operator" && dir && a) return operator(dir, list(a), list(b));
  throw new Error("usage: nats-auth.cjs nkey DIR NAME | operator DIR USERS [REVOKED]");
}

main().catch((e) => {
  process.stderr.write(`nats-auth.cjs: ${e.message}\n`);
  process.exit(1);
});
