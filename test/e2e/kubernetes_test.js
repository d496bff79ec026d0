// The Kubernetes manifests in deploy/kubernetes pass validate_kubernetes.js, the check refuses
// each fault of a table of broken copies made from them, and quorv --check accepts the
// ConfigMap's configuration. Offline: nothing is applied.
// usage: node kubernetes_test.js [QUORV]   (QUORV: the binary, build/quorv when not given;
// node's test runner; fails when scripts/setup has not run)
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {spawnSync} = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const v = require('./validate_kubernetes.js');

const DIR = path.join(v.ROOT, 'deploy', 'kubernetes');
const SCRIPT = path.join(__dirname, 'validate_kubernetes.js');

let lib;
let version;
let setupError;
try {
  lib = v.load();
  version = v.projectVersion();
} catch (e) {
  setupError = e;
}
// Every test needs the packages: without them each fails with the same message.
function need() {
  if (setupError) throw setupError;
}

const texts = () => new Map(fs.readdirSync(DIR).filter((n) => /\.(ya?ml|ya?ml\.example)$/.test(n))
                                .map((n) => [n, fs.readFileSync(path.join(DIR, n), 'utf8')]));

// Replaces FROM in S, which must hold it: an edit that no longer applies fails its case.
function replace(s, from, to) {
  assert.ok(s.includes(from), `the manifest no longer holds ${JSON.stringify(from)}`);
  return s.replace(from, to);
}
const container = (d) => d.spec.template.spec.containers[0];
// A change of the ConfigMap's config.yaml.
const config = (from, to) => (d) => {
  d.data['config.yaml'] = replace(d.data['config.yaml'], from, to);
};

// The manifests with one change: TEXT edits a file before it is parsed, DOC changes its first
// document (given all files too). Returns every problem the check reports.
function problemsOf({file, text, doc}) {
  const files = [];
  const problems = [];
  for (const [name, t] of texts()) {
    const parsed = v.parseYaml(name === file && text ? text(t) : t, lib, name);
    problems.push(...parsed.problems);
    files.push({file: name, docs: parsed.docs});
  }
  if (doc) doc(files.find((f) => f.file === file).docs[0], files);
  return problems.concat(v.check(files, lib, {version}));
}

test('the manifests pass', () => {
  need();
  const {files, problems} = v.readDir(DIR, lib);
  assert.deepEqual(problems.concat(v.check(files, lib, {version})), []);
  const kinds = files.flatMap((f) => f.docs.map((d) => `${f.file}: ${d.kind}`)).sort();
  assert.deepEqual(kinds, [
    'configmap.yaml: ConfigMap', 'deployment.yaml: Deployment',
    'kustomization.yaml: Kustomization', 'pdb.yaml: PodDisruptionBudget',
    'redis-secret.yaml.example: Secret', 'service.yaml: Service',
  ]);
});

// Why the check records the fields the models read: the models alone take a misspelt field.
test('the models accept unknown fields, the check does not', () => {
  need();
  const dep = v.parseYaml(texts().get('deployment.yaml'), lib, 'deployment.yaml').docs[0];
  container(dep).resource = container(dep).resources;
  delete container(dep).resources;
  const Deployment = lib.modelClass('apps/v1', 'Deployment');
  assert.doesNotThrow(() => new Deployment(dep).validate());
  assert.doesNotThrow(() => new Deployment({...dep, spec: {...dep.spec, replica: 3}}).validate());
  assert.throws(() => new Deployment({...dep, spec: {...dep.spec, replicas: '3'}}).validate(),
                /must be integer/);
});

const cases = [
  // The API schema, and fields it does not have.
  ['a misspelt container field', {file: 'deployment.yaml',
    doc: (d) => { container(d).resource = container(d).resources; delete container(d).resources; }},
   /containers\[0\]\.resource: unknown field "resource"/],
  ['a misspelt PDB field', {file: 'pdb.yaml', doc: (d) => { d.spec.minAvailible = 1; }},
   /spec\.minAvailible: unknown field/],
  ['an unknown field in metadata', {file: 'service.yaml', doc: (d) => { d.metadata.label = {}; }},
   /metadata\.label: unknown field/],
  ['replicas as text', {file: 'deployment.yaml', doc: (d) => { d.spec.replicas = '3'; }},
   /spec\.replicas: must be integer/],
  ['an annotation that YAML reads as a number', {file: 'deployment.yaml',
    text: (t) => replace(t, 'prometheus.io/port: "8081"', 'prometheus.io/port: 8081')},
   /annotations\["prometheus\.io\/port"\]: must be string/],
  ['yes, a boolean to kubectl', {file: 'deployment.yaml',
    text: (t) => replace(t, 'prometheus.io/scrape: "true"', 'prometheus.io/scrape: yes')},
   /annotations\["prometheus\.io\/scrape"\]: must be string/],
  ['a key given twice', {file: 'service.yaml',
    text: (t) => replace(t, '  type: ClusterIP\n', '  type: ClusterIP\n  type: NodePort\n')},
   /service\.yaml: Map keys must be unique/],
  ['no selector', {file: 'deployment.yaml', doc: (d) => { delete d.spec.selector; }},
   /spec: must have required property selector/],
  ['a Service port without its number', {file: 'service.yaml',
    doc: (d) => { delete d.spec.ports[0].port; }},
   /spec\.ports\[0\]: must have required property port/],
  ['memory in MB', {file: 'deployment.yaml',
    doc: (d) => { container(d).resources.limits.memory = '256MB'; }},
   /limits\.memory: must match format "quantity"/],
  ['a suffix the API server does not know', {file: 'deployment.yaml',
    doc: (d) => { container(d).resources.requests.cpu = '1h'; }},
   /requests\.cpu: "1h" is not a quantity/],
  ['a request above its limit', {file: 'deployment.yaml',
    doc: (d) => { container(d).resources.requests.memory = '1Gi'; }},
   /requests\.memory: 1Gi is more than its limit 256Mi/],
  ['a strategy that does not exist', {file: 'deployment.yaml',
    doc: (d) => { d.spec.strategy.type = 'Rolling'; }},
   /spec\.strategy\.type: must be equal to one of the allowed values: Recreate, RollingUpdate/],
  ['an image pull policy that does not exist', {file: 'deployment.yaml',
    doc: (d) => { container(d).imagePullPolicy = 'Sometimes'; }},
   /imagePullPolicy: must be equal to one of the allowed values/],
  ['a kind that does not exist', {file: 'pdb.yaml', doc: (d) => { d.kind = 'DisruptionBudget'; }},
   /unknown apiVersion\/kind policy\/v1\/DisruptionBudget/],
  ['an API group that does not exist', {file: 'deployment.yaml',
    doc: (d) => { d.apiVersion = 'apps.example.org/v1'; }},
   /unknown apiVersion\/kind apps\.example\.org\/v1\/Deployment/],
  ['a beta no longer served', {file: 'pdb.yaml', doc: (d) => { d.apiVersion = 'policy/v1beta1'; }},
   /apiVersion policy\/v1beta1 is not a stable version/],

  // What the API server checks beyond the schema.
  ['a name that is no DNS name', {file: 'deployment.yaml',
    doc: (d) => { d.metadata.name = 'Quorv_Web'; }},
   /metadata\.name: "Quorv_Web" is not a DNS-1123 subdomain/],
  ['a Service name starting with a digit', {file: 'service.yaml',
    doc: (d) => { d.metadata.name = '1quorv'; }},
   /metadata\.name: "1quorv" is not a DNS-1035 label/],
  ['a label value with a blank', {file: 'deployment.yaml',
    doc: (d) => { d.metadata.labels['app.kubernetes.io/name'] = 'quorv web'; }},
   /metadata\.labels: value "quorv web" is not a label value/],
  ['a Deployment selector its pods do not match', {file: 'deployment.yaml',
    doc: (d) => { d.spec.selector.matchLabels['app.kubernetes.io/name'] = 'quorv-web'; }},
   /spec\.selector .* does not select the pod template's labels/],
  ['a Service selector that selects no pod', {file: 'service.yaml',
    doc: (d) => { d.spec.selector = {app: 'quorv'}; }},
   /Service quorv: spec\.selector \{"app":"quorv"\} selects none of the Deployment's pods/],
  ['a PDB selector that selects no pod', {file: 'pdb.yaml',
    doc: (d) => { d.spec.selector.matchLabels = {'app.kubernetes.io/name': 'other'}; }},
   /PodDisruptionBudget quorv: spec\.selector .* selects none of the Deployment's pods/],
  ['a PDB that blocks every drain', {file: 'pdb.yaml', doc: (d) => { d.spec.maxUnavailable = 0; }},
   /allows no pod of 3 to be evicted/],
  ['a PDB with both bounds', {file: 'pdb.yaml', doc: (d) => { d.spec.minAvailable = 2; }},
   /minAvailable and maxUnavailable cannot both be set/],
  ['a container port out of range', {file: 'deployment.yaml',
    doc: (d) => { container(d).ports[1].containerPort = 70000; }},
   /ports\[1\]\.containerPort: 70000 is not in 1-65535/],
  ['a port name too long', {file: 'deployment.yaml',
    doc: (d) => { container(d).ports[1].name = 'operator-endpoints'; }},
   /port name "operator-endpoints" is not an IANA service name/],
  ['a port without a name', {file: 'deployment.yaml',
    doc: (d) => { delete container(d).ports[0].name; }},
   /ports\[0\]: give the port a name/],
  ['a probe on a port name that does not exist', {file: 'deployment.yaml',
    doc: (d) => { container(d).livenessProbe.httpGet.port = 'metrics'; }},
   /livenessProbe\.httpGet\.port: "metrics" is not a port of the container/],
  ['a Service aimed at a port the pods lack', {file: 'service.yaml',
    doc: (d) => { d.spec.ports[0].targetPort = 'web'; }},
   /spec\.ports\[0\]\.targetPort: "web" is no port of the pods/],
  ['a mount of a volume that does not exist', {file: 'deployment.yaml',
    doc: (d) => { container(d).volumeMounts[1].name = 'scratch'; }},
   /volumeMounts\[1\]: no volume "scratch"/],
  ['a Secret key that the Secret lacks', {file: 'deployment.yaml',
    doc: (d) => { container(d).env[0].valueFrom.secretKeyRef.key = 'redis-password'; }},
   /the Secret "quorv-redis" has no key "redis-password"/],

  // The project's rules.
  ['a grace period shorter than the shutdown', {file: 'deployment.yaml',
    doc: (d) => { d.spec.template.spec.terminationGracePeriodSeconds = 20; }},
   /terminationGracePeriodSeconds: 20 s is not more than Ops\.DrainDelay 5 \+ HTTP\.ShutdownTimeout 10 \+ 5 s for cancelled exports \+ 1 s to exit = 21 s/],
  ['a drain delay the grace period does not cover', {file: 'configmap.yaml',
    doc: config('DrainDelay: 5 ', 'DrainDelay: 20')},
   /terminationGracePeriodSeconds: 30 s is not more than Ops\.DrainDelay 20/],
  ['no drain delay', {file: 'configmap.yaml', doc: config('DrainDelay: 5 ', 'DrainDelay: 0')},
   /Ops\.DrainDelay must give the endpoints time/],
  ['liveness on readyz', {file: 'deployment.yaml',
    doc: (d) => { container(d).livenessProbe.httpGet.path = '/-/readyz'; }},
   /livenessProbe\.httpGet: HTTP \/-\/readyz on port "ops", must be HTTP \/-\/healthz on the Ops port 8081/],
  ['readiness on the ledger port', {file: 'deployment.yaml',
    doc: (d) => { container(d).readinessProbe.httpGet.port = 'http'; }},
   /readinessProbe\.httpGet: HTTP \/-\/readyz on port "http", must be HTTP \/-\/readyz on the Ops port 8081/],
  ['probes over HTTPS', {file: 'deployment.yaml',
    doc: (d) => { container(d).livenessProbe.httpGet.scheme = 'HTTPS'; }},
   /livenessProbe\.httpGet: HTTPS \/-\/healthz/],
  ['another Ops prefix', {file: 'configmap.yaml', doc: config('Prefix: /-/', 'Prefix: ops')},
   /livenessProbe\.httpGet: .* must be HTTP \/ops\/healthz/],
  ['another Ops port from the environment', {file: 'deployment.yaml',
    doc: (d) => { container(d).env.push({name: 'OPS_PORT', value: '9090'}); }},
   /readinessProbe\.httpGet: .* on the Ops port 9090/],
  ['a readiness timeout below the Redis wait', {file: 'deployment.yaml',
    doc: (d) => { container(d).readinessProbe.timeoutSeconds = 1; }},
   /readinessProbe\.timeoutSeconds: 1: readyz waits up to 2 s/],
  ['Ops on loopback', {file: 'configmap.yaml',
    doc: config('Host: ""              # address of their own', 'Host: 127.0.0.1 # ')},
   /Ops\.Host "127\.0\.0\.1": the kubelet probes the pod's address/],
  ['Ops off', {file: 'configmap.yaml', doc: config('Enable: true', 'Enable: false')},
   /Ops\.Enable must be true/],
  ['the ledger on loopback', {file: 'configmap.yaml',
    doc: config('Host: ""              # every interface', 'Host: 127.0.0.1 # ')},
   /HTTP\.Host "127\.0\.0\.1": the Service reaches the pod/],
  ['a metrics annotation on the wrong port', {file: 'deployment.yaml',
    doc: (d) => { d.spec.template.metadata.annotations['prometheus.io/port'] = '8080'; }},
   /prometheus\.io\/port is "8080", must be "8081"/],
  ['no metrics path', {file: 'deployment.yaml',
    doc: (d) => { delete d.spec.template.metadata.annotations['prometheus.io/path']; }},
   /prometheus\.io\/path is undefined, must be "\/-\/metrics"/],
  ['a password in the ConfigMap', {file: 'configmap.yaml',
    doc: config('Password: ""', 'Password: s3cret')},
   /config\.yaml: Redis\.Password holds a password/],
  ['no Password key to replace', {file: 'configmap.yaml', doc: config('  Password: ""', '')},
   /Redis\.Password must be present \(empty\)/],
  ['the password written into the Deployment', {file: 'deployment.yaml',
    doc: (d) => { container(d).env[0] = {name: 'REDIS_PASSWORD', value: 's3cret'}; }},
   /env\[0\]: REDIS_PASSWORD holds a password; take it from a Secret/],
  ['a real value in the example Secret', {file: 'redis-secret.yaml.example',
    doc: (d) => { d.stringData.password = 's3cret'; }},
   /stringData\.password: a committed Secret holds a placeholder/],
  ['the log into a file', {file: 'configmap.yaml',
    doc: config('Output: stdout', 'Output: file')},
   /Log\.Output "file": write to stdout/],
  ['export turns from the node\'s cores', {file: 'configmap.yaml',
    doc: config('Concurrency: 2', 'Concurrency: 0')},
   /Export\.Concurrency must be set: 0 takes the node's cores/],
  ['a second configuration file beside config.yaml', {file: 'configmap.yaml',
    doc: (d) => { d.data['config.json'] = '{}'; }},
   /data must hold config\.yaml alone .* has config\.yaml, config\.json/],
  ['a writable root file system', {file: 'deployment.yaml',
    doc: (d) => { container(d).securityContext.readOnlyRootFilesystem = false; }},
   /securityContext\.readOnlyRootFilesystem: must be true/],
  ['privilege escalation', {file: 'deployment.yaml',
    doc: (d) => { container(d).securityContext.allowPrivilegeEscalation = true; }},
   /securityContext\.allowPrivilegeEscalation: must be false/],
  ['capabilities kept', {file: 'deployment.yaml',
    doc: (d) => { container(d).securityContext.capabilities.drop = ['NET_RAW']; }},
   /capabilities\.drop: must hold ALL/],
  ['root', {file: 'deployment.yaml',
    doc: (d) => { d.spec.template.spec.securityContext.runAsUser = 0; }},
   /securityContext: runAsUser is 0, must be 10001/],
  ['the container overriding the pod', {file: 'deployment.yaml',
    doc: (d) => { container(d).securityContext.runAsNonRoot = false; }},
   /securityContext: runAsNonRoot is false, must be true/],
  ['no seccomp profile', {file: 'deployment.yaml',
    doc: (d) => { delete d.spec.template.spec.securityContext.seccompProfile; }},
   /seccompProfile\.type must be RuntimeDefault/],
  ['/tmp on the read-only root', {file: 'deployment.yaml',
    doc: (d) => { container(d).volumeMounts.pop(); }},
   /\/tmp \(TMPDIR\) must be an emptyDir/],
  ['a rollout that takes a replica away first', {file: 'deployment.yaml',
    doc: (d) => { d.spec.strategy.rollingUpdate.maxUnavailable = 1; }},
   /spec\.strategy: a RollingUpdate with maxUnavailable 0/],
  ['one replica', {file: 'deployment.yaml', doc: (d) => { d.spec.replicas = 1; }},
   /spec\.replicas: 1: run at least 2 replicas/],
  ['no memory limit', {file: 'deployment.yaml',
    doc: (d) => { delete container(d).resources.limits.memory; }},
   /resources\.limits\.memory: must be set/],
  ['Service variables in the environment', {file: 'deployment.yaml',
    doc: (d) => { delete d.spec.template.spec.enableServiceLinks; }},
   /enableServiceLinks: set it to false/],
  ['an image of another version', {file: 'deployment.yaml',
    doc: (d) => { container(d).image = 'localhost/quorv:0.0.1'; }},
   new RegExp(`image: "localhost/quorv:0.0.1" is not localhost/quorv:${version}`)],
  ['a manifest apply -k leaves out', {file: 'kustomization.yaml',
    doc: (d) => { d.resources = d.resources.filter((r) => r !== 'pdb.yaml'); }},
   /kustomization\.yaml: resources: pdb\.yaml is not listed/],
  ['a kustomization that renames', {file: 'kustomization.yaml',
    doc: (d) => { d.namePrefix = 'prod-'; }},
   /kustomization\.yaml: "namePrefix" would change the manifests/],
];

test('each broken variant is refused with its reason', async (t) => {
  need();
  for (const [name, change, says] of cases) {
    await t.test(name, () => {
      const problems = problemsOf(change);
      assert.ok(problems.some((p) => says.test(p)),
                `expected a problem matching ${says}, got:\n  ${problems.join('\n  ')}`);
    });
  }
});

// The service itself reads the ConfigMap's config.yaml as the pod gives it (the Deployment's
// environment, the password from the Secret): it accepts it, and its reading of each setting
// the checks rely on is theirs.
test('quorv --check takes the configuration as the pod gives it', () => {
  need();
  const quorv = process.argv[2] || path.join(v.ROOT, 'build', 'quorv');
  assert.ok(fs.existsSync(quorv), `no quorv at ${quorv}: build it (scripts/build --target quorv)`);
  const {files} = v.readDir(DIR, lib);
  const text = files.find((f) => f.file === 'configmap.yaml').docs[0].data['config.yaml'];
  const c = container(files.find((f) => f.file === 'deployment.yaml').docs[0]);
  const env = {PATH: process.env.PATH};
  for (const e of c.env) env[e.name] = e.value ?? 'from-the-secret';
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quorv-k8s-'));
  try {
    fs.writeFileSync(path.join(tmp, 'config.yaml'), text);
    const r = spawnSync(quorv, ['-c', path.join(tmp, 'config.yaml'), '--check'],
                        {cwd: tmp, env, encoding: 'utf8', timeout: 30000});
    assert.equal(r.status, 0, r.stdout + r.stderr);
    // The configuration as JSON, then the log's line that it checked out.
    const end = r.stdout.indexOf('\n}\n');
    assert.ok(end > 0, r.stdout);
    const printed = JSON.parse(r.stdout.slice(0, end + 2));
    assert.equal(printed.Redis.Password, '******', 'REDIS_PASSWORD did not replace Redis.Password');
    assert.doesNotMatch(r.stdout + r.stderr, /from-the-secret/);
    const ours = v.settings(v.applyEnv(lib.YAML.parse(text), c.env));
    const zero = {string: '', number: 0, boolean: false};
    for (const [key, value] of Object.entries(ours)) {
      const [section, name] = key.split('.');
      // The print leaves out an empty Ops.Host.
      const theirs = name in printed[section] ? printed[section][name] : zero[typeof value];
      assert.deepEqual(theirs, value, `${key} as quorv reads it`);
    }
  } finally {
    fs.rmSync(tmp, {recursive: true, force: true});
  }
});

// The command an operator runs: its verdicts and exit statuses.
test('the command line', () => {
  need();
  const run = (args, cwd) => spawnSync(process.execPath, args, {cwd, encoding: 'utf8',
                                                                timeout: 60000});
  const ok = run([SCRIPT]);
  assert.equal(ok.status, 0, ok.stdout + ok.stderr);
  assert.match(ok.stdout, /^valid: configmap\.yaml, deployment\.yaml/);

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quorv-k8s-'));
  try {
    // A broken copy of the directory: status 1, one problem a line.
    const broken = path.join(tmp, 'kubernetes');
    fs.mkdirSync(broken);
    for (const [name, text] of texts()) {
      fs.writeFileSync(path.join(broken, name), name === 'deployment.yaml' ?
          replace(text, 'terminationGracePeriodSeconds: 30', 'terminationGracePeriodSeconds: 15') :
          text);
    }
    const bad = run([SCRIPT, broken]);
    assert.equal(bad.status, 1, bad.stdout + bad.stderr);
    assert.match(bad.stdout,
                 /^deployment\.yaml: Deployment quorv: spec\.template\.spec\.terminationGracePeriodSeconds: 15 s/m);

    // Where the packages cannot be loaded the check cannot run, and says how to set up.
    const lone = path.join(tmp, 'lone', 'test', 'e2e');
    fs.mkdirSync(lone, {recursive: true});
    fs.copyFileSync(SCRIPT, path.join(lone, 'validate_kubernetes.js'));
    const none = run([path.join(lone, 'validate_kubernetes.js'), DIR], tmp);
    assert.equal(none.status, 2, none.stdout + none.stderr);
    assert.match(none.stderr, /kubernetes-models is not installed in .*: run scripts\/setup/);
  } finally {
    fs.rmSync(tmp, {recursive: true, force: true});
  }
});
