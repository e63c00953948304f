// A helper of bench/computer: asks the receiver's "check" about DIRS × FILES one-byte files of
// the tree that tree_tool made, in requests of 1000 entries one after another on one kept-alive
// connection, and prints the seconds it took and how many were reported present.
import http from 'node:http';

const [port, code, dirs, files] = process.argv.slice(2).map((v, i) => (i === 1 ? v : Number(v)));
const total = dirs * files;
const bodies = [];
for (let start = 0; start < total; start += 1000) {
  const list = [];
  for (let i = start; i < Math.min(start + 1000, total); i++) {
    const d = String(Math.floor(i / files)).padStart(4, '0');
    list.push({ p: `tree/d${d}/f${String(i).padStart(5, '0')}.jpg`, s: 1 });
  }
  bodies.push(JSON.stringify({ from: 'Linux computer', files: list }));
}
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function ask(body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: `/c/${code}/check`, method: 'POST', agent,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString()).have.length));
    });
    req.on('error', reject);
    req.end(body);
  });
}
await ask(bodies[0]);  // the connection is open before the clock starts
const t0 = process.hrtime.bigint();
let present = 0;
for (const b of bodies) present += await ask(b);
const secs = Number(process.hrtime.bigint() - t0) / 1e9;
console.log(`${secs.toFixed(6)} ${present}`);
agent.destroy();
