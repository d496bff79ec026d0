// Checks the Kubernetes manifests in deploy/kubernetes offline, as far as the API server would
// refuse them and as far as they must fit quorv's own configuration.
// usage: node validate_kubernetes.js [DIR]    (DIR: deploy/kubernetes of this source tree)
// Exit status: 0 when every manifest passes, 1 when some do not (one problem a line on standard
// output), 2 when the check cannot run (bad usage, or the npm packages pinned in
// scripts/npm-packages are not installed in this source tree's node_modules).
//
// What is checked:
// - every document against the API schema of its apiVersion and kind (the models of the npm
//   package kubernetes-models); an apiVersion or kind it does not know is refused;
// - unknown fields, which the API server refuses under strict field validation but the models
//   accept: the models' own validators are run on the document behind a proxy that records
//   which fields they read, and a field no validator read is one the schema does not have;
// - what the API server checks beyond the schema: names, labels, selectors that select the
//   pods, ports, probes that name a port, mounts that name a volume, quantities and
//   requests within limits, the rollout and disruption settings;
// - the project's rules: the probes, the metrics annotations and the ports where the
//   ConfigMap's config.yaml serves them, the security context, a grace period longer than the
//   shutdown the configuration allows, no password outside the Secret, and the image of the
//   version that CMakeLists.txt sets.
'use strict';

const fs = require('fs');
const path = require('path');

const ROOT = path.resolve(__dirname, '..', '..');

// The npm packages this check loads, as pinned in scripts/npm-packages.
const PACKAGES = ['kubernetes-models', 'yaml'];

class SetupError extends Error {}

// Loads the pinned packages from ROOT/node_modules; a missing or other version is a SetupError.
function load(root = ROOT) {
  const modules = path.join(root, 'node_modules');
  const installed = (name) => {
    try {
      return JSON.parse(fs.readFileSync(path.join(modules, name, 'package.json'), 'utf8')).version;
    } catch (e) {
      return null;
    }
  };
  let pins = '';
  try {
    pins = fs.readFileSync(path.join(root, 'scripts', 'npm-packages'), 'utf8');
  } catch (e) {
    // Reported below for each package.
  }
  for (const name of PACKAGES) {
    const have = installed(name);
    if (have === null) {
      throw new SetupError(`${name} is not installed in ${modules}: run scripts/setup`);
    }
    const pin = pins.split('\n').map((l) => l.trim()).find((l) => l.startsWith(`${name}@`));
    if (!pin) throw new SetupError(`scripts/npm-packages does not pin ${name}`);
    if (pin !== `${name}@${have}`) {
      throw new SetupError(`${modules} has ${name}@${have}, scripts/npm-packages pins ${pin}: ` +
                           'run scripts/setup');
    }
  }
  const req = (id) => require(require.resolve(id, {paths: [root]}));
  const YAML = req('yaml');
  const groups = new Map();
  // The model class of apiVersion and kind, or null when the package has none.
  const modelClass = (apiVersion, kind) => {
    if (typeof apiVersion !== 'string' || typeof kind !== 'string') return null;
    if (!/^([a-z0-9.-]+\/)?v[0-9]+((alpha|beta)[0-9]+)?$/.test(apiVersion)) return null;
    if (!groups.has(apiVersion)) {
      let m = null;
      try {
        m = req(`kubernetes-models/${apiVersion}`);
      } catch (e) {
        if (e.code !== 'MODULE_NOT_FOUND' && e.code !== 'ERR_PACKAGE_PATH_NOT_EXPORTED') throw e;
      }
      groups.set(apiVersion, m);
    }
    const m = groups.get(apiVersion);
    const cls = m && Object.prototype.hasOwnProperty.call(m, kind) ? m[kind] : null;
    // The modules also export the types objects are made of (Container, PodSpec), which have
    // no apiVersion and kind of their own.
    return cls && cls.apiVersion === apiVersion && cls.kind === kind ? cls : null;
  };
  return {YAML, modelClass};
}

// ---- Reading -------------------------------------------------------------------------------

const KUSTOMIZATION = 'kustomization.yaml';

// The manifests of DIR: every *.yaml and *.yml file, and the examples (*.yaml.example) that
// are not applied but must be valid all the same. Returns {files: [{file, docs}], problems}.
function readDir(dir, lib) {
  const names = fs.readdirSync(dir).filter((n) => /\.(ya?ml|ya?ml\.example)$/.test(n)).sort();
  const files = [];
  const problems = [];
  for (const file of names) {
    const text = fs.readFileSync(path.join(dir, file), 'utf8');
    const parsed = parseYaml(text, lib, file);
    problems.push(...parsed.problems);
    files.push({file, docs: parsed.docs});
  }
  return {files, problems};
}

// YAML 1.1 as kubectl reads it (yes, no, on and off are booleans); a key given twice is refused
// as the API server's strict decoding does.
function parseYaml(text, lib, file) {
  const problems = [];
  const docs = [];
  for (const doc of lib.YAML.parseAllDocuments(text, {version: '1.1', uniqueKeys: true})) {
    for (const e of [...doc.errors, ...doc.warnings]) problems.push(`${file}: ${e.message}`);
    if (doc.errors.length) continue;
    const value = doc.toJS({maxAliasCount: 0});
    if (value !== null) docs.push(value);
  }
  return {docs, problems};
}

// ---- Names and labels ------------------------------------------------------------------------

const DNS_LABEL = /^[a-z0-9]([-a-z0-9]*[a-z0-9])?$/;
const DNS1035_LABEL = /^[a-z]([-a-z0-9]*[a-z0-9])?$/;
const DNS_SUBDOMAIN = /^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$/;
const QUALIFIED_NAME = /^([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]$/;
const LABEL_VALUE = /^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$/;

function dnsLabelProblem(s) {
  if (typeof s !== 'string' || s.length > 63 || !DNS_LABEL.test(s)) {
    return `"${s}" is not a DNS-1123 label (at most 63 of a-z, 0-9 and "-", alphanumeric at ` +
           'both ends)';
  }
  return null;
}
function dns1035Problem(s) {
  if (typeof s !== 'string' || s.length > 63 || !DNS1035_LABEL.test(s)) {
    return `"${s}" is not a DNS-1035 label (at most 63 of a-z, 0-9 and "-", starting with a ` +
           'letter, alphanumeric at the end)';
  }
  return null;
}
function subdomainProblem(s) {
  if (typeof s !== 'string' || s.length > 253 || !DNS_SUBDOMAIN.test(s)) {
    return `"${s}" is not a DNS-1123 subdomain (at most 253 of a-z, 0-9, "-" and ".", ` +
           'alphanumeric at both ends of each part)';
  }
  return null;
}
function qualifiedNameProblem(k) {
  const parts = String(k).split('/');
  const name = parts[parts.length - 1];
  if (parts.length > 2 || (parts.length === 2 && subdomainProblem(parts[0])) ||
      name.length > 63 || !QUALIFIED_NAME.test(name)) {
    return `key "${k}" is not a qualified name ([DNS subdomain/]name, the name at most 63 of ` +
           'A-Z, a-z, 0-9, "-", "_" and ".", alphanumeric at both ends)';
  }
  return null;
}
function labelValueProblem(v) {
  if (typeof v !== 'string' || v.length > 63 || !LABEL_VALUE.test(v)) {
    return `value "${v}" is not a label value (at most 63 of A-Z, a-z, 0-9, "-", "_" and ".", ` +
           'alphanumeric at both ends)';
  }
  return null;
}
// A port name: IANA_SVC_NAME, at most 15 of a-z, 0-9 and "-", a letter among them, no "--".
function portNameProblem(s) {
  if (typeof s !== 'string' || s.length > 15 || !/^[a-z0-9]([-a-z0-9]*[a-z0-9])?$/.test(s) ||
      !/[a-z]/.test(s) || s.includes('--')) {
    return `port name "${s}" is not an IANA service name (at most 15 of a-z, 0-9 and "-", ` +
           'with a letter, alphanumeric at both ends, no "--")';
  }
  return null;
}
function isPort(n) {
  return Number.isInteger(n) && n >= 1 && n <= 65535;
}

// ---- Selectors -------------------------------------------------------------------------------

// Whether a LabelSelector selects LABELS; an empty or missing selector selects nothing here
// (the API server refuses it on a Deployment, and on a PDB it would select every pod).
function selects(selector, labels) {
  if (!selector || typeof selector !== 'object') return false;
  const match = selector.matchLabels || {};
  const exprs = selector.matchExpressions || [];
  if (!Object.keys(match).length && !exprs.length) return false;
  labels = labels || {};
  for (const [k, v] of Object.entries(match)) {
    if (labels[k] !== v) return false;
  }
  for (const e of exprs) {
    const has = Object.prototype.hasOwnProperty.call(labels, e.key);
    const values = e.values || [];
    if (e.operator === 'In' && !(has && values.includes(labels[e.key]))) return false;
    if (e.operator === 'NotIn' && has && values.includes(labels[e.key])) return false;
    if (e.operator === 'Exists' && !has) return false;
    if (e.operator === 'DoesNotExist' && has) return false;
  }
  return true;
}
// What the API server checks of a selector's own keys and values.
function selectorProblems(selector, at) {
  const out = [];
  if (!selector || typeof selector !== 'object') return out;
  for (const [k, v] of Object.entries(selector.matchLabels || {})) {
    const p = qualifiedNameProblem(k) || labelValueProblem(v);
    if (p) out.push(`${at}.matchLabels: ${p}`);
  }
  (selector.matchExpressions || []).forEach((e, i) => {
    const p = qualifiedNameProblem(e.key);
    if (p) out.push(`${at}.matchExpressions[${i}]: ${p}`);
    const set = e.operator === 'In' || e.operator === 'NotIn';
    if (set !== Boolean(e.values && e.values.length)) {
      out.push(`${at}.matchExpressions[${i}]: values must be ${set ? 'non-empty' : 'empty'} ` +
               `for operator ${e.operator}`);
    }
  });
  return out;
}

// ---- Quantities ------------------------------------------------------------------------------

const QUANTITY = /^([+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+))(Ki|Mi|Gi|Ti|Pi|Ei|n|u|m|k|M|G|T|P|E|[eE][+-]?[0-9]+)?$/;
const SUFFIX = {
  Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, Ti: 2 ** 40, Pi: 2 ** 50, Ei: 2 ** 60,
  n: 1e-9, u: 1e-6, m: 1e-3, '': 1, k: 1e3, M: 1e6, G: 1e9, T: 1e12, P: 1e15, E: 1e18,
};
// The value of a resource quantity as the API server reads it, or NaN when it refuses it.
function quantity(q) {
  if (typeof q === 'number') return q;
  const m = QUANTITY.exec(String(q));
  if (!m) return NaN;
  const suffix = m[2] || '';
  const scale = /^[eE]/.test(suffix) ? 10 ** Number(suffix.slice(1)) : SUFFIX[suffix];
  return Number(m[1]) * scale;
}

// ---- The configuration -------------------------------------------------------------------------

// The value at a dotted path of quorv's configuration, whose keys match whatever their case;
// undefined when the file does not have it.
function configGet(config, dotted) {
  let node = config;
  for (const part of dotted.split('.')) {
    if (!node || typeof node !== 'object' || Array.isArray(node)) return undefined;
    const key = Object.keys(node).find((k) => k.toLowerCase() === part.toLowerCase());
    if (key === undefined) return undefined;
    node = node[key];
  }
  return node;
}
// The configuration as the container sees it: a literal environment value replaces a key the
// file has, named after its dotted path in upper case, with "_" or "." between the parts.
function applyEnv(config, env) {
  const out = JSON.parse(JSON.stringify(config));
  const dotted = (env || []).filter((e) => e && e.name.includes('.'));
  const underscored = (env || []).filter((e) => e && !e.name.includes('.'));
  for (const e of [...underscored, ...dotted]) {  // the dotted spelling wins
    if (typeof e.value !== 'string' || e.value === '') continue;
    const parts = e.name.split(/[._]/);
    let node = out;
    for (let i = 0; i < parts.length; i++) {
      if (!node || typeof node !== 'object' || Array.isArray(node)) break;
      const key = Object.keys(node).find((k) => k.toLowerCase() === parts[i].toLowerCase());
      if (key === undefined) break;
      if (i === parts.length - 1) node[key] = e.value;
      node = node[key];
    }
  }
  return out;
}
// quorv's lenient integer: a number or text holding one; empty text is 0.
function configInt(v) {
  if (v === undefined || v === null || v === '') return 0;
  if (typeof v === 'boolean') return v ? 1 : 0;
  const n = typeof v === 'number' ? v : Number(String(v).trim());
  return Number.isInteger(n) ? n : NaN;
}
function configBool(v) {
  if (typeof v === 'boolean') return v;
  if (typeof v === 'number') return v !== 0;
  return ['1', 't', 'true', 'yes', 'on'].includes(String(v ?? '').trim().toLowerCase());
}
// Ops.Prefix as quorv uses it: "/-/" when empty, with a leading and a trailing "/".
function opsPrefix(v) {
  let p = v === undefined || v === null || v === '' ? '/-/' : String(v);
  if (!p.startsWith('/')) p = `/${p}`;
  if (!p.endsWith('/')) p = `${p}/`;
  return p;
}
// Every key whose name holds "password", with its dotted path.
function passwordKeys(node, at = '') {
  const out = [];
  if (!node || typeof node !== 'object' || Array.isArray(node)) return out;
  for (const [k, v] of Object.entries(node)) {
    const p = at ? `${at}.${k}` : k;
    if (/password/i.test(k)) out.push([p, v]);
    out.push(...passwordKeys(v, p));
  }
  return out;
}

// The settings these checks rely on, read as quorv reads them, by their dotted paths.
function settings(config) {
  const get = (k) => configGet(config, k);
  const text = (k) => (get(k) === undefined || get(k) === null ? '' : String(get(k)));
  return {
    'HTTP.Host': text('HTTP.Host'),
    'HTTP.Port': configInt(get('HTTP.Port')),
    'HTTP.ShutdownTimeout': configInt(get('HTTP.ShutdownTimeout')),
    'Log.Output': text('Log.Output'),
    'Ops.Enable': configBool(get('Ops.Enable')),
    'Ops.Host': text('Ops.Host'),
    'Ops.Port': configInt(get('Ops.Port')),
    'Ops.Prefix': text('Ops.Prefix'),
    'Ops.DrainDelay': configInt(get('Ops.DrainDelay')),
    'Export.Concurrency': configInt(get('Export.Concurrency')),
  };
}

// How long a shutdown may take beyond DrainDelay and HTTP.ShutdownTimeout: the exports still
// running are cancelled and given 5 s to end, and the process needs about 1 s to exit.
const CANCEL_GRACE = 5;
const EXIT_TIME = 1;
const ANY_ADDRESS = ['', '0.0.0.0', '::', '[::]'];

// ---- The checks ------------------------------------------------------------------------------

// A field's path as written in messages: spec.ports[0].name, annotations["prometheus.io/port"].
function joinPath(at, key) {
  if (typeof key === 'number' || /^[0-9]+$/.test(key)) return `${at}[${key}]`;
  if (!/^[A-Za-z_$][A-Za-z0-9_$]*$/.test(key)) return `${at}[${JSON.stringify(key)}]`;
  return at ? `${at}.${key}` : key;
}
function displayPath(instancePath) {
  return instancePath.split('/').slice(1).map((p) => p.replace(/~1/g, '/').replace(/~0/g, '~'))
      .reduce(joinPath, '');
}

// Runs the model's validator on DOC; returns its errors and the fields it never read.
function schemaCheck(cls, doc) {
  const read = new Map();  // object -> the keys a validator read of it
  const proxies = new WeakMap();
  const track = (v) => {
    if (v === null || typeof v !== 'object') return v;
    if (!proxies.has(v)) {
      const keys = new Set();
      read.set(v, keys);
      proxies.set(v, new Proxy(v, {
        get(target, key, receiver) {
          if (typeof key === 'string') keys.add(key);
          return track(Reflect.get(target, key, receiver));
        },
      }));
    }
    return proxies.get(v);
  };
  const errors = [];
  try {
    cls.prototype.validate.call(track(doc));
  } catch (e) {
    if (!Array.isArray(e.errors)) throw e;
    for (const err of e.errors) {
      // A quantity that is neither text nor a number is reported by each branch of its oneOf
      // and by the oneOf itself; the branches say what is wrong.
      if (err.keyword === 'oneOf') continue;
      let message = err.message;
      if (err.keyword === 'enum') message += `: ${err.params.allowedValues.join(', ')}`;
      errors.push(`${displayPath(err.instancePath) || '(document)'}: ${message}`);
    }
  }
  // A value no validator reached is one whose schema takes anything: nothing below it is
  // known or unknown.
  const unknown = [];
  const walk = (v, at) => {
    if (v === null || typeof v !== 'object' || !read.has(v)) return;
    if (Array.isArray(v)) {
      v.forEach((x, i) => walk(x, joinPath(at, i)));
      return;
    }
    for (const k of Object.keys(v)) {
      const p = joinPath(at, k);
      if (read.get(v).has(k)) walk(v[k], p);
      else unknown.push(`${p}: unknown field "${k}"`);
    }
  };
  walk(doc, '');
  return [...new Set(errors)].concat(unknown);
}

// The checks of one set of manifests. FILES: [{file, docs}]; OPTS.version: the image's
// version (CMake's QUORV_VERSION without its "v"). Returns the problems, one line each.
function check(files, lib, opts = {}) {
  const problems = [];
  const objects = [];  // {file, doc, where}
  for (const {file, docs} of files) {
    for (const doc of docs) {
      if (file === KUSTOMIZATION) {
        problems.push(...checkKustomization(doc, files).map((p) => `${file}: ${p}`));
        continue;
      }
      if (!doc || typeof doc !== 'object' || Array.isArray(doc)) {
        problems.push(`${file}: a document is not a mapping`);
        continue;
      }
      const name = doc.metadata && doc.metadata.name;
      const where = `${file}: ${doc.kind} ${name}`;
      const cls = lib.modelClass(doc.apiVersion, doc.kind);
      if (!cls) {
        problems.push(`${where}: unknown apiVersion/kind ${doc.apiVersion}/${doc.kind}`);
        continue;
      }
      if (/(alpha|beta)[0-9]+$/.test(doc.apiVersion)) {
        // The package keeps the models of betas that current clusters no longer serve
        // (apps/v1beta1, policy/v1beta1).
        problems.push(`${where}: apiVersion ${doc.apiVersion} is not a stable version`);
      }
      problems.push(...schemaCheck(cls, doc).map((p) => `${where}: ${p}`));
      problems.push(...metadataProblems(doc).map((p) => `${where}: ${p}`));
      objects.push({file, doc, where});
    }
  }
  const byKind = (kind) => objects.filter((o) => o.doc.kind === kind);
  const seen = new Set();
  for (const o of objects) {
    const id = `${o.doc.kind}/${o.doc.metadata && o.doc.metadata.name}`;
    if (seen.has(id)) problems.push(`${o.where}: a second ${o.doc.kind} of this name`);
    seen.add(id);
  }

  const deployments = byKind('Deployment');
  if (deployments.length !== 1) {
    problems.push(`expected one Deployment, found ${deployments.length}`);
    return problems;
  }
  const dep = deployments[0];
  const ctx = {
    dep,
    configMaps: byKind('ConfigMap'),
    secrets: byKind('Secret'),
    version: opts.version,
    lib,
  };
  // A check's problem is about the object it checks, or names another ({where, what}).
  const out = (o, list) => problems.push(...list.map((p) => (typeof p === 'string' ?
      `${o.where}: ${p}` : `${p.where}: ${p.what}`)));
  out(dep, checkDeployment(ctx));
  for (const s of byKind('Service')) out(s, checkService(s.doc, ctx));
  for (const p of byKind('PodDisruptionBudget')) out(p, checkPdb(p.doc, ctx));
  for (const s of ctx.secrets) out(s, checkSecret(s.doc));
  if (!byKind('Service').length) problems.push('no Service in front of the Deployment');
  if (!byKind('PodDisruptionBudget').length) problems.push('no PodDisruptionBudget');
  return problems;
}

function checkKustomization(doc, files) {
  const out = [];
  if (!doc || doc.apiVersion !== 'kustomize.config.k8s.io/v1beta1' ||
      doc.kind !== 'Kustomization') {
    return ['expected apiVersion kustomize.config.k8s.io/v1beta1 and kind Kustomization'];
  }
  // Anything else kustomize would change the manifests after this check has seen them.
  for (const k of Object.keys(doc)) {
    if (!['apiVersion', 'kind', 'resources'].includes(k)) {
      out.push(`"${k}" would change the manifests after this check; write it into them`);
    }
  }
  const listed = Array.isArray(doc.resources) ? doc.resources : [];
  const manifests = files.map((f) => f.file).filter((f) => /\.ya?ml$/.test(f) && f !== KUSTOMIZATION);
  for (const r of listed) {
    if (!manifests.includes(r)) out.push(`resources: "${r}" is not a manifest of this directory`);
  }
  for (const f of manifests) {
    if (!listed.includes(f)) out.push(`resources: ${f} is not listed, so apply -k leaves it out`);
  }
  return out;
}

function metadataProblems(doc) {
  const out = [];
  const meta = doc.metadata || {};
  if (meta.name === undefined) {
    out.push('metadata.name: required');
  } else {
    const p = doc.kind === 'Service' ? dns1035Problem(meta.name) : subdomainProblem(meta.name);
    if (p) out.push(`metadata.name: ${p}`);
  }
  if (meta.namespace !== undefined && dnsLabelProblem(meta.namespace)) {
    out.push(`metadata.namespace: ${dnsLabelProblem(meta.namespace)}`);
  }
  out.push(...labelProblems(meta, 'metadata'));
  return out;
}
function labelProblems(meta, at) {
  const out = [];
  for (const [k, v] of Object.entries((meta && meta.labels) || {})) {
    const p = qualifiedNameProblem(k) || labelValueProblem(v);
    if (p) out.push(`${at}.labels: ${p}`);
  }
  for (const k of Object.keys((meta && meta.annotations) || {})) {
    const p = qualifiedNameProblem(k);
    if (p) out.push(`${at}.annotations: ${p}`);
  }
  return out;
}

// The pod template's container port that a probe's or a Service's port names: a name or a
// number; null when there is none.
function containerPort(pod, port) {
  for (const c of pod.containers || []) {
    for (const p of c.ports || []) {
      if (typeof port === 'string' ? p.name === port : p.containerPort === port) return p;
    }
  }
  return null;
}

function checkDeployment(ctx) {
  const out = [];
  const spec = ctx.dep.doc.spec || {};
  const template = spec.template || {};
  const labels = (template.metadata && template.metadata.labels) || {};
  const pod = template.spec || {};
  const at = 'spec.template.spec';

  // What the API server checks beyond the schema.
  out.push(...labelProblems(template.metadata, 'spec.template.metadata'));
  out.push(...selectorProblems(spec.selector, 'spec.selector'));
  if (!selects(spec.selector, labels)) {
    out.push(`spec.selector ${JSON.stringify(spec.selector) || '(none)'} does not select the pod ` +
             `template's labels ${JSON.stringify(labels)}`);
  }
  const ru = (spec.strategy && spec.strategy.rollingUpdate) || {};
  const zero = (v) => v === 0 || v === '0%';
  if (zero(ru.maxUnavailable ?? '25%') && zero(ru.maxSurge ?? '25%')) {
    out.push('spec.strategy.rollingUpdate: maxUnavailable and maxSurge cannot both be 0');
  }
  (pod.topologySpreadConstraints || []).forEach((t, i) => {
    if (!selects(t.labelSelector, labels)) {
      out.push(`${at}.topologySpreadConstraints[${i}].labelSelector does not select the pods`);
    }
  });
  const volumes = new Map();
  (pod.volumes || []).forEach((v, i) => {
    const p = dnsLabelProblem(v.name);
    if (p) out.push(`${at}.volumes[${i}].name: ${p}`);
    if (volumes.has(v.name)) out.push(`${at}.volumes[${i}].name: "${v.name}" given twice`);
    volumes.set(v.name, v);
  });
  const portNames = new Set();
  const containerNames = new Set();
  (pod.containers || []).forEach((c, i) => {
    const cat = `${at}.containers[${i}]`;
    const p = dnsLabelProblem(c.name);
    if (p) out.push(`${cat}.name: ${p}`);
    if (containerNames.has(c.name)) out.push(`${cat}.name: "${c.name}" given twice`);
    containerNames.add(c.name);
    (c.ports || []).forEach((port, j) => {
      if (!isPort(port.containerPort)) {
        out.push(`${cat}.ports[${j}].containerPort: ${port.containerPort} is not in 1-65535`);
      }
      if (port.name === undefined) {
        out.push(`${cat}.ports[${j}]: give the port a name for probes and Services to use`);
      } else {
        const q = portNameProblem(port.name);
        if (q) out.push(`${cat}.ports[${j}].name: ${q}`);
        if (portNames.has(port.name)) out.push(`${cat}.ports[${j}].name: "${port.name}" given twice`);
        portNames.add(port.name);
      }
    });
    for (const probe of ['livenessProbe', 'readinessProbe', 'startupProbe']) {
      const get = c[probe] && c[probe].httpGet;
      if (get && !(typeof get.port === 'string' ? containerPort(pod, get.port) : isPort(get.port))) {
        out.push(`${cat}.${probe}.httpGet.port: ${JSON.stringify(get.port)} is not a port of ` +
                 'the container');
      }
    }
    const mounts = new Set();
    (c.volumeMounts || []).forEach((m, j) => {
      if (!volumes.has(m.name)) out.push(`${cat}.volumeMounts[${j}]: no volume "${m.name}"`);
      if (mounts.has(m.mountPath)) out.push(`${cat}.volumeMounts[${j}]: ${m.mountPath} mounted twice`);
      mounts.add(m.mountPath);
    });
    const res = c.resources || {};
    for (const kind of ['requests', 'limits']) {
      for (const [r, q] of Object.entries(res[kind] || {})) {
        if (Number.isNaN(quantity(q))) {
          out.push(`${cat}.resources.${kind}.${r}: "${q}" is not a quantity (e.g. 256Mi, 500m, 2)`);
        }
      }
    }
    for (const [r, q] of Object.entries(res.requests || {})) {
      const limit = (res.limits || {})[r];
      if (limit !== undefined && quantity(q) > quantity(limit)) {
        out.push(`${cat}.resources.requests.${r}: ${q} is more than its limit ${limit}`);
      }
    }
    (c.env || []).forEach((e, j) => {
      const ref = e.valueFrom && e.valueFrom.secretKeyRef;
      if (!ref) return;
      const secret = ctx.secrets.find((s) => s.doc.metadata.name === ref.name);
      const keys = secret ? Object.keys({...secret.doc.data, ...secret.doc.stringData}) : [];
      if (!secret) {
        out.push(`${cat}.env[${j}]: no Secret "${ref.name}" among the manifests (nor its example)`);
      } else if (!keys.includes(ref.key)) {
        out.push(`${cat}.env[${j}]: the Secret "${ref.name}" has no key "${ref.key}"`);
      }
    });
  });

  out.push(...checkQuorv(ctx, pod, labels, volumes));
  return out;
}

// The project's rules for the pods that run quorv.
function checkQuorv(ctx, pod, labels, volumes) {
  const out = [];
  const spec = ctx.dep.doc.spec || {};
  const at = 'spec.template.spec';
  const containers = pod.containers || [];
  if (containers.length !== 1) return [`${at}.containers: expected the one container quorv`];
  const c = containers[0];
  const cat = `${at}.containers[0]`;

  if (!(Number.isInteger(spec.replicas) && spec.replicas >= 2)) {
    out.push(`spec.replicas: ${spec.replicas}: run at least 2 replicas`);
  }
  const strategy = spec.strategy || {};
  const ru = strategy.rollingUpdate || {};
  if (strategy.type !== 'RollingUpdate' || !(ru.maxUnavailable === 0 || ru.maxUnavailable === '0%')) {
    out.push('spec.strategy: a RollingUpdate with maxUnavailable 0, so a rollout never serves ' +
             'with fewer replicas');
  }
  if (ctx.version !== undefined && c.image !== `localhost/quorv:${ctx.version}`) {
    out.push(`${cat}.image: "${c.image}" is not localhost/quorv:${ctx.version}, the version ` +
             'CMakeLists.txt builds');
  }
  // Sized from the benchmarks (docs/deploy.md): without a request the scheduler may crowd the
  // node, without a limit one export burst can take the node's memory.
  const res = c.resources || {};
  for (const kind of ['requests', 'limits']) {
    for (const r of ['cpu', 'memory']) {
      if ((res[kind] || {})[r] === undefined) {
        out.push(`${cat}.resources.${kind}.${r}: must be set (docs/deploy.md, "Sizing")`);
      }
    }
  }
  if (pod.enableServiceLinks !== false) {
    out.push(`${at}.enableServiceLinks: set it to false: a Service's variables (OPS_PORT, ` +
             'HTTP_PORT) would replace keys of the configuration');
  }

  // The security context: the container's own settings win over the pod's.
  const psc = pod.securityContext || {};
  const csc = c.securityContext || {};
  const eff = (k) => (csc[k] !== undefined ? csc[k] : psc[k]);
  const want = [
    ['runAsNonRoot', true], ['runAsUser', 10001], ['runAsGroup', 10001],
  ];
  const either = `${at}.securityContext or ${cat}.securityContext`;
  for (const [k, v] of want) {
    if (eff(k) !== v) out.push(`${either}: ${k} is ${eff(k)}, must be ${v}`);
  }
  const seccomp = eff('seccompProfile');
  if (!seccomp || seccomp.type !== 'RuntimeDefault') {
    out.push(`${either}: seccompProfile.type must be RuntimeDefault`);
  }
  if (csc.readOnlyRootFilesystem !== true) {
    out.push(`${cat}.securityContext.readOnlyRootFilesystem: must be true`);
  }
  if (csc.allowPrivilegeEscalation !== false) {
    out.push(`${cat}.securityContext.allowPrivilegeEscalation: must be false`);
  }
  const drop = (csc.capabilities && csc.capabilities.drop) || [];
  if (!drop.includes('ALL')) out.push(`${cat}.securityContext.capabilities.drop: must hold ALL`);
  if (csc.capabilities && (csc.capabilities.add || []).length) {
    out.push(`${cat}.securityContext.capabilities.add: quorv needs no capability`);
  }
  if (csc.privileged === true) out.push(`${cat}.securityContext.privileged: must not be true`);

  // Where the configuration and the temporary files come from.
  const mountOf = (p) => (c.volumeMounts || []).find((m) => m.mountPath === p);
  const confMount = mountOf('/etc/quorv');
  const confVolume = confMount && volumes.get(confMount.name);
  const tmpdirEnv = (c.env || []).find((e) => e.name === 'TMPDIR');
  const tmp = (tmpdirEnv && tmpdirEnv.value) || '/tmp';
  const tmpMount = mountOf(tmp);
  if (!tmpMount || !(volumes.get(tmpMount.name) || {}).emptyDir) {
    out.push(`${cat}.volumeMounts: ${tmp} (TMPDIR) must be an emptyDir: exports write their ` +
             'files there and the root file system is read-only');
  }
  if (!confVolume || !confVolume.configMap) {
    out.push(`${cat}.volumeMounts: /etc/quorv must be a ConfigMap volume`);
    return out;
  }
  if (confMount.readOnly !== true) out.push(`${cat}.volumeMounts: mount /etc/quorv readOnly`);
  const cm = ctx.configMaps.find((m) => m.doc.metadata.name === confVolume.configMap.name);
  if (!cm) {
    out.push(`${at}.volumes: no ConfigMap "${confVolume.configMap.name}" among the manifests`);
    return out;
  }
  // Problems of the ConfigMap, and of its config.yaml as the container sees it.
  const onCm = (what) => out.push({where: cm.where, what});
  const onCfg = (what) => onCm(`config.yaml: ${what}`);
  const data = cm.doc.data || {};
  const keys = [...Object.keys(data), ...Object.keys(cm.doc.binaryData || {})];
  if (keys.length !== 1 || keys[0] !== 'config.yaml' || confVolume.configMap.items) {
    onCm(`data must hold config.yaml alone (quorv reads config.json, ` +
             `config.toml, ... before config.yaml in /etc/quorv), has ${keys.join(', ')}`);
  }
  let fileConfig;
  try {
    fileConfig = ctx.lib.YAML.parse(String(data['config.yaml']));
  } catch (e) {
    onCfg(`${e.message}`);
    return out;
  }
  if (!fileConfig || typeof fileConfig !== 'object') {
    onCfg(`it holds no configuration`);
    return out;
  }

  // No password outside the Secret.
  for (const [p, v] of passwordKeys(fileConfig)) {
    if (v !== '' && v !== null) {
      onCfg(`${p} holds a password; keep it empty and give it ` +
               'through the Secret');
    }
  }
  if (configGet(fileConfig, 'Redis.Password') === undefined) {
    onCfg(`Redis.Password must be present (empty) for ` +
             'REDIS_PASSWORD to replace it');
  }
  (c.env || []).forEach((e, j) => {
    if (/password/i.test(e.name) && e.value !== undefined && e.value !== '') {
      out.push(`${cat}.env[${j}]: ${e.name} holds a password; take it from a Secret`);
    }
  });
  const redisPassword = (c.env || []).find((e) => /^redis[._]password$/i.test(e.name));
  if (!redisPassword || !(redisPassword.valueFrom && redisPassword.valueFrom.secretKeyRef)) {
    out.push(`${cat}.env: REDIS_PASSWORD must come from a Secret (valueFrom.secretKeyRef)`);
  }

  const set = settings(applyEnv(fileConfig, c.env));
  const httpPort = set['HTTP.Port'];
  const opsPort = set['Ops.Port'];
  const prefix = opsPrefix(set['Ops.Prefix']);
  if (!ANY_ADDRESS.includes(set['HTTP.Host'])) {
    onCfg(`HTTP.Host "${set['HTTP.Host']}": the Service reaches the pod on its ` +
             'address; leave it empty');
  }
  if (!isPort(httpPort)) onCfg(`HTTP.Port must be set to a port`);
  if (!set['Ops.Enable']) onCfg(`Ops.Enable must be true for the probes`);
  if (!isPort(opsPort) || opsPort === httpPort) {
    onCfg(`Ops.Port must be a port of its own, so probes are answered while ` +
             'the main port is busy');
  }
  if (!ANY_ADDRESS.includes(set['Ops.Host'])) {
    onCfg(`Ops.Host "${set['Ops.Host']}": the kubelet probes the pod's address; ` +
             'leave it empty or 0.0.0.0');
  }
  const output = set['Log.Output'];
  if (output !== 'stdout' && output !== 'stderr') {
    onCfg(`Log.Output "${output}": write to stdout, the container log (the ` +
             'root file system is read-only)');
  }
  const concurrency = set['Export.Concurrency'];
  if (!(concurrency > 0)) {
    onCfg(`Export.Concurrency must be set: 0 takes the node's cores, not the ` +
             "pod's CPU limit");
  }
  const portOf = (n) => (c.ports || []).find((p) => p.containerPort === n);
  if (isPort(httpPort) && !portOf(httpPort)) {
    out.push(`${cat}.ports: no port ${httpPort} (HTTP.Port)`);
  }
  if (isPort(opsPort) && !portOf(opsPort)) out.push(`${cat}.ports: no port ${opsPort} (Ops.Port)`);

  const probes = [['livenessProbe', 'healthz'], ['readinessProbe', 'readyz']];
  for (const [probe, endpoint] of probes) {
    const get = c[probe] && c[probe].httpGet;
    if (!get) {
      out.push(`${cat}.${probe}: an httpGet of ${prefix}${endpoint} on port ${opsPort}`);
      continue;
    }
    const port = containerPort(pod, get.port);
    if (get.path !== `${prefix}${endpoint}` || !port || port.containerPort !== opsPort ||
        (get.scheme || 'HTTP') !== 'HTTP') {
      out.push(`${cat}.${probe}.httpGet: ${get.scheme || 'HTTP'} ${get.path} on port ` +
               `${JSON.stringify(get.port)}, must be HTTP ${prefix}${endpoint} on the Ops port ` +
               `${opsPort}`);
    }
  }
  const ready = c.readinessProbe || {};
  if ((ready.timeoutSeconds ?? 1) <= 2) {
    out.push(`${cat}.readinessProbe.timeoutSeconds: ${ready.timeoutSeconds ?? 1}: readyz waits ` +
             'up to 2 s for Redis; give it more');
  }

  const ann = (ctx.dep.doc.spec.template.metadata || {}).annotations || {};
  const wantAnn = {
    'prometheus.io/scrape': 'true',
    'prometheus.io/port': String(opsPort),
    'prometheus.io/path': `${prefix}metrics`,
  };
  for (const [k, v] of Object.entries(wantAnn)) {
    if (ann[k] !== v) {
      out.push(`spec.template.metadata.annotations: ${k} is ${JSON.stringify(ann[k])}, must be ` +
               `"${v}"`);
    }
  }

  const drain = set['Ops.DrainDelay'];
  const shutdown = set['HTTP.ShutdownTimeout'];
  const grace = pod.terminationGracePeriodSeconds ?? 30;
  const needed = drain + shutdown + CANCEL_GRACE + EXIT_TIME;
  if (!(grace > needed)) {
    out.push(`${at}.terminationGracePeriodSeconds: ${grace} s is not more than Ops.DrainDelay ` +
             `${drain} + HTTP.ShutdownTimeout ${shutdown} + ${CANCEL_GRACE} s for cancelled ` +
             `exports + ${EXIT_TIME} s to exit = ${needed} s`);
  }
  if (!(drain > 0)) {
    onCfg(`Ops.DrainDelay must give the endpoints time to drop the pod before ` +
             'the listeners close');
  }
  return out;
}

// The pods of the Deployment, as far as a Service or PDB selects them.
function podsSelected(selector, ctx) {
  const t = ctx.dep.doc.spec && ctx.dep.doc.spec.template;
  return selects(selector, t && t.metadata && t.metadata.labels);
}

function checkService(svc, ctx) {
  const out = [];
  const spec = svc.spec || {};
  const pod = (ctx.dep.doc.spec.template || {}).spec || {};
  const selector = spec.selector || {};
  for (const [k, v] of Object.entries(selector)) {
    const p = qualifiedNameProblem(k) || labelValueProblem(v);
    if (p) out.push(`spec.selector: ${p}`);
  }
  if (!podsSelected({matchLabels: selector}, ctx)) {
    out.push(`spec.selector ${JSON.stringify(selector)} selects none of the Deployment's pods`);
  }
  const names = new Set();
  (spec.ports || []).forEach((p, i) => {
    if (!isPort(p.port)) out.push(`spec.ports[${i}].port: ${p.port} is not in 1-65535`);
    if ((spec.ports || []).length > 1 || p.name !== undefined) {
      const q = dnsLabelProblem(p.name);
      if (q) out.push(`spec.ports[${i}].name: ${q}`);
    }
    if (names.has(p.name)) out.push(`spec.ports[${i}].name: "${p.name}" given twice`);
    names.add(p.name);
    const target = p.targetPort ?? p.port;
    const cp = containerPort(pod, target);
    if (!cp) {
      out.push(`spec.ports[${i}].targetPort: ${JSON.stringify(target)} is no port of the pods`);
    } else if (typeof target === 'string' && portNameProblem(target)) {
      out.push(`spec.ports[${i}].targetPort: ${portNameProblem(target)}`);
    }
  });
  return out;
}

function checkPdb(pdb, ctx) {
  const out = [];
  const spec = pdb.spec || {};
  out.push(...selectorProblems(spec.selector, 'spec.selector'));
  if (!podsSelected(spec.selector, ctx)) {
    out.push(`spec.selector ${JSON.stringify(spec.selector) || '(none)'} selects none of the ` +
             "Deployment's pods");
  }
  const has = (k) => spec[k] !== undefined && spec[k] !== null;
  if (has('minAvailable') && has('maxUnavailable')) {
    out.push('spec: minAvailable and maxUnavailable cannot both be set');
  }
  const replicas = ctx.dep.doc.spec.replicas;
  const pct = (v) => (typeof v === 'string' && /^[0-9]+%$/.test(v) ? parseInt(v, 10) : null);
  const blocks = has('maxUnavailable') ?
      (spec.maxUnavailable === 0 || pct(spec.maxUnavailable) === 0) :
      has('minAvailable') ?
      (Number.isInteger(spec.minAvailable) ? spec.minAvailable >= replicas :
                                             pct(spec.minAvailable) === 100) :
      true;
  if (blocks) {
    out.push(`spec: allows no pod of ${replicas} to be evicted, so a node drain never ends; ` +
             'set maxUnavailable: 1');
  }
  return out;
}

// A Secret among the committed manifests is an example: its values are placeholders.
function checkSecret(secret) {
  const out = [];
  if (secret.data && Object.keys(secret.data).length) {
    out.push('data: a committed Secret holds placeholders in stringData only');
  }
  for (const [k, v] of Object.entries(secret.stringData || {})) {
    if (!/^REPLACE/.test(String(v))) {
      out.push(`stringData.${k}: a committed Secret holds a placeholder (REPLACE-...), not a ` +
               'real value');
    }
  }
  return out;
}

// CMake's QUORV_VERSION without its "v".
function projectVersion(root = ROOT) {
  const text = fs.readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8');
  const m = /set\(QUORV_VERSION "v?([^"]+)"/.exec(text);
  if (!m) throw new SetupError('CMakeLists.txt sets no QUORV_VERSION');
  return m[1];
}

module.exports = {load, readDir, parseYaml, check, settings, applyEnv, projectVersion, SetupError,
                  ROOT};

if (require.main === module) {
  const args = process.argv.slice(2);
  if (args.length > 1) {
    console.error('usage: node validate_kubernetes.js [DIR]');
    process.exit(2);
  }
  let lib;
  let version;
  try {
    lib = load();
    version = projectVersion();
  } catch (e) {
    if (!(e instanceof SetupError)) throw e;
    console.error(`validate_kubernetes: ${e.message}`);
    process.exit(2);
  }
  const dir = args[0] || path.join(ROOT, 'deploy', 'kubernetes');
  const {files, problems} = readDir(dir, lib);
  problems.push(...check(files, lib, {version}));
  for (const p of problems) console.log(p);
  if (problems.length) process.exitCode = 1;
  else console.log(`valid: ${files.map((f) => f.file).join(', ')}`);
}
