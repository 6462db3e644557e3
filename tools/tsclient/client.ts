// A front end's use of the client generated from docs/openapi.yaml. It only has to compile (tsc --strict):
// a success envelope whose `data` the document leaves optional makes it fail.
import createClient, { type MaybeOptionalInit } from "openapi-fetch";
import type { components, paths } from "./generated/api";

type Schemas = components["schemas"];
type Method = "get" | "put" | "post" | "delete" | "patch";

// The JSON body of an operation's 200 or 201 answer.
type SuccessBody<Op> = Op extends { responses: infer R }
    ? { [S in keyof R]: S extends 200 | 201 ? (R[S] extends { content: { "application/json": infer B } } ? B : never) : never }[keyof R]
    : never;
type EnvelopeData<B> = B extends { success: true } ? ("data" extends keyof B ? B["data"] : never) : never;
// "method path" of every operation whose success envelope may lack `data`; must be none.
type LooseData = {
    [P in keyof paths]: {
        [M in Method & keyof paths[P]]: undefined extends EnvelopeData<SuccessBody<paths[P][M]>> ? `${M} ${P}` : never;
    }[Method & keyof paths[P]];
}[keyof paths];
function expectNone<T extends never>(): void {}
expectNone<LooseData>();

// The JSON request body of an operation, and a request whose body has no key beyond it. openapi-fetch infers a
// request's type from the argument itself, so an object literal is never checked for keys its operation does not
// take; the calls below add that check.
type JsonBody<Op> = Op extends { requestBody?: { content: { "application/json": infer B } } } ? B : never;
type ExactBody<Init, Op> = Init extends { body: infer B }
    ? { body: { [K in Exclude<keyof B, keyof JsonBody<Op>>]: never } }
    : unknown;
type PathsWith<M extends Method> = {
    [P in keyof paths]: paths[P][M & keyof paths[P]] extends undefined ? never : P;
}[keyof paths];

const raw = createClient<paths>({ baseUrl: "http://127.0.0.1:8080" });
const client = {
    GET: raw.GET,
    DELETE: raw.DELETE,
    POST: <P extends PathsWith<"post">, Init extends MaybeOptionalInit<paths[P], "post">>(
        url: P,
        init: Init & ExactBody<Init, paths[P]["post"]>,
    ) => (raw.POST as (url: P, init: Init) => ReturnType<typeof raw.POST<P, Init>>)(url, init),
    PUT: <P extends PathsWith<"put">, Init extends MaybeOptionalInit<paths[P], "put">>(
        url: P,
        init: Init & ExactBody<Init, paths[P]["put"]>,
    ) => (raw.PUT as (url: P, init: Init) => ReturnType<typeof raw.PUT<P, Init>>)(url, init),
};

export async function signIn(email: string, password: string): Promise<string> {
    const { data, error } = await client.POST("/api/v1/auth/login", { body: { email, password } });
    if (data === undefined) throw new Error(`sign-in refused: ${JSON.stringify(error)}`);
    return data.data.token;
}

export async function labelNames(token: string): Promise<string[]> {
    const { data } = await client.GET("/api/v1/master/labels", { headers: { Authorization: `Bearer ${token}` } });
    if (data === undefined) return [];
    return data.data.labels.map((label: Schemas["LabelResponse"]) => label.name);
}

export async function letterPages(token: string): Promise<number> {
    const { data } = await client.GET("/api/v1/letters/incoming", {
        params: { query: { page: 1, limit: 10 } },
        headers: { Authorization: `Bearer ${token}` },
    });
    return data === undefined ? 0 : data.data.pagination.total_pages;
}

// Null (not absent) when the permission does not exist.
export async function describePermission(
    token: string,
    id: string,
    description: string,
): Promise<Schemas["PermissionResponse"] | null> {
    const { data } = await client.PUT("/api/v1/rbac/permissions/{id}", {
        params: { path: { id } },
        body: { description },
        headers: { Authorization: `Bearer ${token}` },
    });
    if (data === undefined) return null;
    const updated: Schemas["PermissionResponse"] | null = data.data;
    return updated;
}

// A reply to an incoming letter: drafted, approved and sent; then the numbers of the incoming letter's replies.
export async function replyTo(token: string, incoming: string, subject: string): Promise<(string | null)[]> {
    const headers = { Authorization: `Bearer ${token}` };
    const drafted = await client.POST("/api/v1/letters/outgoing", { body: { subject, in_reply_to: [incoming] }, headers });
    if (drafted.data === undefined) return [];
    const draft: Schemas["OutgoingLetterResponse"] = drafted.data.data;
    const path = { id: draft.id };
    await client.POST("/api/v1/letters/outgoing/{id}/approve", { params: { path }, headers });
    await client.POST("/api/v1/letters/outgoing/{id}/send", { params: { path }, body: { sent_via: "post" }, headers });
    const { data } = await client.GET("/api/v1/letters/incoming/{id}/replies", { params: { path: { id: incoming } }, headers });
    return data === undefined ? [] : data.data.replies.map((r: Schemas["ReplyLetterResponse"]) => r.letter_number);
}

// The check itself: a body key that the operation does not take must fail to compile.
export async function excessBodyKeyIsRefused(token: string, id: string): Promise<void> {
    await client.PUT("/api/v1/rbac/permissions/{id}", {
        params: { path: { id } },
        // @ts-expect-error a permission has no name
        body: { description: "kept", name: "refused" },
        headers: { Authorization: `Bearer ${token}` },
    });
}
