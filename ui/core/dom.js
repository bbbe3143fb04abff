// Building blocks of the page: elements from text, icons, notes and the message overlay.

import { shown } from './words.js';

export const $ = (id) => document.getElementById(id);

// The attributes a user reads: a tooltip, the name a screen reader speaks.
const READ_ATTRIBUTES = ['title', 'aria-label'];

// An element with its properties and children. Text always goes in as text, and as the user
// reads it (`shown`), since names reach the page in their stored form. "on..." keys are
// listeners, never attributes. An input's value stays in the stored form: what it holds goes back.
export function h(tag, props, ...kids) {
  const el = document.createElement(tag);
  let value;
  for (const [key, v] of Object.entries(props ?? {})) {
    if (v == null || v === false) continue;
    if (key === 'class') el.className = v;
    else if (key === 'text') el.textContent = shown(v);
    else if (key.startsWith('on')) el.addEventListener(key.slice(2), v);
    else if (key === 'value') value = v;
    else if (READ_ATTRIBUTES.includes(key)) el.setAttribute(key, shown(v));
    else el.setAttribute(key, v === true ? '' : v);
  }
  add(el, kids);
  // After the children, so a select already holds the option to choose.
  if (value !== undefined) el.value = value;
  return el;
}

export function add(el, kids) {
  for (const kid of [kids].flat(10)) {
    if (kid == null || kid === false) continue;
    el.append(kid instanceof Node ? kid : shown(kid));
  }
  return el;
}

const ICONS = {
  down: 'M6 9l6 6 6-6',
  info: 'M3 12a9 9 0 1 0 18 0a9 9 0 1 0-18 0M12 11v6M12 7.5v.01',
  home: 'M3 11l9-8 9 8M5 9.5V21h5v-6h4v6h5V9.5',
  folder:
    'M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15' +
    'A1.5 1.5 0 0 1 3 18.5z',
  drive:
    'M3 14h18v5a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1zM3 14l2.6-8.2A1 1 0 0 1 6.6 5h10.8a1 1 0 0 1 1 .8L21 14' +
    'M17 17h.01',
  clock: 'M3 12a9 9 0 1 0 18 0a9 9 0 1 0-18 0M12 7v5l3 2',
  restore: 'M3.5 13a8.5 8.5 0 1 0 2.6-6.1M3 3.5V8h4.5M12 8v4l3 2',
  history: 'M4 6h16M4 12h16M4 18h10',
  gear:
    'M9 12a3 3 0 1 0 6 0a3 3 0 1 0-6 0M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1' +
    'M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1M6.5 12a5.5 5.5 0 1 0 11 0a5.5 5.5 0 1 0-11 0',
  check: 'M5 12.5l4.5 4.5L19 7.5',
  shield: 'M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6zM8.5 12l2.5 2.5 4.5-5',
  warn: 'M12 3.5L2.5 20h19zM12 10v4.5M12 17.5v.01',
  plug: 'M9 3v5M15 3v5M6 8h12v3a6 6 0 0 1-12 0zM12 17v4',
  network: 'M3 4h18v12H3zM8 20h8M12 16v4',
  up: 'M12 19V5M6 11l6-6 6 6',
  file: 'M6 3h8l5 5v13H6zM14 3v5h5',
  phone:
    'M8 2.5h8a1.5 1.5 0 0 1 1.5 1.5v16a1.5 1.5 0 0 1-1.5 1.5H8A1.5 1.5 0 0 1 6.5 20V4' +
    'A1.5 1.5 0 0 1 8 2.5zM11 18h2',
  search: 'M4 10.5a6.5 6.5 0 1 0 13 0a6.5 6.5 0 1 0-13 0M15.5 15.5L21 21',
  cloud: 'M7 18a4.5 4.5 0 0 1-.6-9A6 6 0 0 1 18 10.5 3.75 3.75 0 0 1 17.5 18z',
};

const SVG = 'http://www.w3.org/2000/svg';

export function icon(name, cls) {
  const svg = document.createElementNS(SVG, 'svg');
  for (const [key, value] of Object.entries({
    viewBox: '0 0 24 24',
    fill: 'none',
    stroke: 'currentColor',
    'stroke-width': '2',
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
    'aria-hidden': 'true',
    focusable: 'false',
    class: cls ? `icon ${cls}` : 'icon',
  })) {
    svg.setAttribute(key, value);
  }
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', ICONS[name]);
  svg.append(path);
  return svg;
}

// A message over everything until the user clicks OK; several stack, the newest on top.
export function toast(text) {
  const overlay = h('div', { class: 'overlay' });
  const ok = h('button', { class: 'btn primary', text: 'OK', onclick: () => overlay.remove() });
  add(
    overlay,
    h(
      'div',
      { class: 'card dialog', role: 'alertdialog', 'aria-modal': 'true' },
      h('p', { text }),
      h('div', { class: 'row' }, h('div', { class: 'spacer' }), ok),
    ),
  );
  document.body.append(overlay);
  ok.focus();
}

export function note(kind, iconName, ...kids) {
  const role = kind === 'red' ? 'alert' : 'status';
  const body = h('div', { class: 'grow' }, kids);
  return h('div', { class: kind ? `note ${kind}` : 'note', role }, icon(iconName), body);
}

// Label and value pairs; rows with an empty value are left out.
export function factList(rows) {
  return h(
    'dl',
    { class: 'facts' },
    rows.filter(([, value]) => value).map(([label, value]) => [h('dt', { text: label }), h('dd', { text: value })]),
  );
}

export function head(title, line) {
  const sub = line ? h('p', { class: 'muted', text: line }) : null;
  return h('div', { class: 'head' }, h('h1', { text: title }), sub);
}

// The words sit in an inline span so that the marker stripe follows them onto a second line.
export const linkButton = (text, onclick) => h('button', { class: 'linkbtn', onclick }, h('span', { text }));
