"use strict";
// A small XML-RPC client over fetch, for the service on the page's own origin.
// XmlRpc.call(method, params) resolves to the answer as plain values (struct: object, array:
// array, int and double: number, string, boolean) or rejects with XmlRpc.Fault, XmlRpc.HttpError
// or the network's own error (also when the daemon does not answer within the time-out).
const XmlRpc = (() => {
  class Fault extends Error {
    constructor(code, text) {
      super(`fault ${code}: ${text}`);
      this.code = code;
      this.text = text;
    }
  }

  class HttpError extends Error {
    constructor(status, text) {
      super(`HTTP ${status}${text ? ": " + text : ""}`);
      this.status = status;
    }
  }

  const escape = (text) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

  function encode(value) {
    if (typeof value === "number") {
      return Number.isInteger(value) ? `<int>${value}</int>` : `<double>${value}</double>`;
    }
    if (typeof value === "boolean") {
      return `<boolean>${value ? 1 : 0}</boolean>`;
    }
    if (typeof value === "string") {
      return `<string>${escape(value)}</string>`;
    }
    if (Array.isArray(value)) {
      return `<array><data>${value.map((v) => `<value>${encode(v)}</value>`).join("")}</data></array>`;
    }
    const members = Object.entries(value).map(
      ([name, v]) => `<member><name>${escape(name)}</name><value>${encode(v)}</value></member>`);
    return `<struct>${members.join("")}</struct>`;
  }

  function decode(valueElement) {
    const typed = valueElement.firstElementChild;
    if (!typed) {
      return valueElement.textContent;  // a value without a type is a string
    }
    switch (typed.tagName) {
      case "int": case "i4": case "i8":
        return parseInt(typed.textContent, 10);
      case "double":
        return parseFloat(typed.textContent);
      case "boolean":
        return typed.textContent.trim() === "1";
      case "nil":
        return null;
      case "array": {
        const data = typed.firstElementChild;
        return data ? Array.from(data.children, decode) : [];
      }
      case "struct": {
        const struct = {};
        for (const member of typed.children) {
          const name = member.getElementsByTagName("name")[0];
          const value = Array.from(member.children).find((child) => child.tagName === "value");
          struct[name.textContent] = decode(value);
        }
        return struct;
      }
      default:
        return typed.textContent;
    }
  }

  async function call(method, params = [], timeoutMs = 3000) {
    const body = '<?xml version="1.0"?><methodCall><methodName>' + method + "</methodName><params>" +
      params.map((p) => `<param><value>${encode(p)}</value></param>`).join("") + "</params></methodCall>";
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), timeoutMs);
    let status;
    let text;
    try {
      const response = await fetch("RPC2", {
        method: "POST", headers: { "Content-Type": "text/xml" }, body, signal: abort.signal, cache: "no-store",
      });
      status = response.status;
      text = await response.text();
    } finally {
      clearTimeout(timer);
    }
    if (status !== 200) {
      throw new HttpError(status, text.trim());
    }
    const answer = new DOMParser().parseFromString(text, "text/xml").documentElement;
    const part = answer.firstElementChild;
    if (part && part.tagName === "fault") {
      const fault = decode(part.firstElementChild);
      throw new Fault(fault.faultCode, fault.faultString);
    }
    const value = answer.getElementsByTagName("value")[0];
    if (!part || part.tagName !== "params" || !value) {
      throw new Error("the answer is not XML-RPC");
    }
    return decode(value);
  }

  // Several calls in one request; each result is the value, or a Fault object.
  async function multicall(calls, timeoutMs) {
    const results = await call("system.multicall",
      [calls.map(([methodName, params]) => ({ methodName, params: params || [] }))], timeoutMs);
    return results.map((r) => (Array.isArray(r) ? r[0] : new Fault(r.faultCode, r.faultString)));
  }

  return { call, multicall, Fault, HttpError };
})();
