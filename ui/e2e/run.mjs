// Runs the browser tests against the real gateway. QUILLFEN_TEST_GATEWAY names
// a command that starts the gateway on a free port with a temporary data home,
// prints the port on its first line and allows the UI origin given as its
// first argument. The pages are served from ui/dist (run `npm run build` first).
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

if (!process.env.QUILLFEN_TEST_GATEWAY) {
  console.error('QUILLFEN_TEST_GATEWAY is not set: it must name the command that starts the test gateway.');
  process.exit(2);
}
if (!existsSync(join(here, '..', 'dist', 'index.html'))) {
  console.error('ui/dist is missing: run `npm run build` first.');
  process.exit(2);
}

const only = process.argv.slice(2);
const files = readdirSync(join(here, 'tests'))
  .filter((f) => f.endsWith('.test.mjs'))
  .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
  .sort()
  .map((f) => join(here, 'tests', f));

const result = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], { stdio: 'inherit' });
process.exit(result.status ?? 1);
