// Starts the development pool (object store and coordinator) in this process and describes it in
// <dir>/pool.json, which the command line and the scripts read.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { ObjectStore } = require('./store');
const { Coordinator } = require('./coordinator');

async function startPool(options = {}) {
  const dir = path.resolve(options.dir || 'dev-pool');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const store = await new ObjectStore({ directory: path.join(dir, 'store'), port: options.storePort || 0 }).start();
  let coordinator;
  try {
    coordinator = await new Coordinator(store, options).start();
  } catch (err) {
    await store.stop();
    throw err;
  }
  const description = {
    coordinator_url: coordinator.url,
    store_url: store.url,
    join_token: coordinator.joinToken,
    admin_token: coordinator.adminToken,
    lease_seconds: coordinator.leaseSeconds,
    part_size: coordinator.partSize,
    pid: process.pid,
  };
  // The file holds the join and admin tokens: owner only, written whole.
  const file = path.join(dir, 'pool.json');
  fs.writeFileSync(file + '.tmp', JSON.stringify(description, null, 2) + '\n', { mode: 0o600 });
  fs.renameSync(file + '.tmp', file);
  return {
    store, coordinator, description, file,
    async stop() {
      await coordinator.stop();
      await store.stop();
      fs.rmSync(file, { force: true });
    },
  };
}

module.exports = { startPool };
